#pragma once
// Lithuanian word forms for a count, for the texts the player reads.
#include <cstdint>

namespace varnholt {

// The word form for a count: `one` for 1, 21, 31... (not 11), `few` for
// 2-9, 22-29... (not 12-19), `many` for the rest ("1 failas", "2 failai",
// "10 failų").
const char* lithuanian_plural(int64_t n, const char* one, const char* few, const char* many);

}  // namespace varnholt
