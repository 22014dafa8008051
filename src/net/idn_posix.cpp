/*
 * Converts with libidn2, which allocates the result itself: it is copied into `out`, then released
 * with idn2_free; a failure leaves `out` untouched.
 */
#include "net/idn.h"

#include <idn2.h>

#include <cstdlib>

namespace varnholt {

bool host_to_ascii(std::string_view host, std::string& out) {
  const std::string name(host);
  char* ascii = nullptr;
  if (idn2_to_ascii_8z(name.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK || !ascii) {
    return false;
  }
  out = ascii;
  idn2_free(ascii);
  return true;
}

}  // namespace varnholt
