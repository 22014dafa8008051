#include <stdexcept>

#include "signing/release_signing.h"
#include "support/release_keys.h"

namespace varnholt::test {

std::string sign_for_test(const TestReleaseKey& key, const std::string& text) {
  std::string sig, error;
  if (!tools::sign_release_text(key.private_pem, text, sig, &error)) throw std::runtime_error(error);
  return sig;
}

}  // namespace varnholt::test
