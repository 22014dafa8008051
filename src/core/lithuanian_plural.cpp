/*
 * Chooses a word form by a count's last digits, testing 11 to 19 first: 111 takes `many`, 121
 * `one`.
 */
#include "core/lithuanian_plural.h"

namespace varnholt {

const char* lithuanian_plural(int64_t n, const char* one, const char* few, const char* many) {
  const int64_t last = (n < 0 ? -n : n) % 10, last_two = (n < 0 ? -n : n) % 100;
  if (last_two >= 11 && last_two <= 19) return many;
  if (last == 1) return one;
  if (last >= 2) return few;
  return many;
}

}  // namespace varnholt
