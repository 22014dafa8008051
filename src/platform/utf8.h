#pragma once
// UTF-8 decoding and encoding by hand, the same on every build.
#include <cstdint>
#include <string>
#include <string_view>

namespace varnholt {

// Decodes the sequence at `i` into `cp` and moves `i` past it. Strict: an
// overlong form, a surrogate, a value past U+10FFFF or a cut sequence gives
// false, and `i` stays.
bool next_utf8_code_point(std::string_view s, size_t& i, uint32_t& cp);

// Appends `cp` (at most U+10FFFF, not a surrogate) in UTF-8.
void append_utf8(std::string& out, uint32_t cp);

}  // namespace varnholt
