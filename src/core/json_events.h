#pragma once
// JSON text read as a stream of events (each value, each key, the start and
// end of each object and array) handed to a handler as they are met, without
// a document tree, in one pass over the text. Made for large answers: a
// manifest of half a million entries is read at several hundred MB/s.
//
// Strict: exactly one value, with only white space (space, tab, line feed,
// carriage return) around it, optionally after a UTF-8 byte order mark.
// Refused: anything that is not JSON, text that is not well-formed UTF-8
// (overlong forms, encoded surrogates and code points above U+10FFFF
// included), a control character inside a text, a "\u" escape naming half a
// surrogate pair, and a number too large for a double.
//
// The handler's members, each returning false to stop the reading (then the
// result is false):
//   null()  boolean(bool)  number_integer(int64_t)  number_unsigned(uint64_t)
//   number_float(double, const std::string& its_text)  string(std::string&)
//   key(std::string&)  start_object(size_t)  end_object()
//   start_array(size_t)  end_array()
// A number without fraction or exponent comes as number_unsigned when it is
// not negative and fits in 64 bits, as number_integer when it is negative and
// fits in 64 signed bits, otherwise as number_float. The text handed to
// string() and key() is a buffer the reader reuses: copy what is kept. The
// container sizes handed to start_object() and start_array() are not known
// beforehand and are always size_t(-1). Nesting depth is bounded only by
// memory (no recursion).
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/utf8.h"

namespace varnholt {

namespace json_events_detail {

inline bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline void skip_space(const char*& p, const char* end) {
  while (p < end && is_space(static_cast<unsigned char>(*p))) ++p;
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits after "\u"; -1 when they are not there.
inline long read_hex4(const char*& p, const char* end) {
  if (end - p < 4) return -1;
  long v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_value(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  p += 4;
  return v;
}


// The length of the well-formed UTF-8 sequence starting at p (its first byte
// 0x80 or above), or 0 when it is not one.
inline size_t utf8_sequence(const char* p, const char* end) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(p[i]); };
  const size_t left = static_cast<size_t>(end - p);
  const unsigned char c = at(0);
  auto tail = [&](size_t i) { return i < left && at(i) >= 0x80 && at(i) <= 0xBF; };
  if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && tail(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && tail(2) && tail(3) ? 4 : 0;
  }
  return 0;
}

// A text's contents after its opening quote, into `out`; p ends after the
// closing quote. False when the text is not well formed.
inline bool read_text(const char*& p, const char* end, std::string& out) {
  out.clear();
  for (;;) {
    const char* run = p;
    while (p < end) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p;
    }
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) return false;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      ++p;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      const size_t n = utf8_sequence(p, end);
      if (n == 0) return false;
      out.append(p, n);
      p += n;
      continue;
    }
    // An escape.
    if (++p == end) return false;
    const char e = *p++;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        long cp = read_hex4(p, end);
        if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // Half of a pair: the other half must follow as an escape of its own.
          if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
          p += 2;
          const long low = read_hex4(p, end);
          if (low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, static_cast<uint32_t>(cp));
        break;
      }
      default:
        return false;
    }
  }
}

inline bool is_digit(const char* p, const char* end) { return p < end && *p >= '0' && *p <= '9'; }

// A number starting at p, handed to the handler. False when it is not one
// or does not fit a double.
template <class Handler>
bool read_number(const char*& p, const char* end, Handler& h, std::string& buf, bool& handler_ok) {
  const char* start = p;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (!is_digit(p, end)) return false;
  bool whole = true;
  uint64_t value = 0;
  bool overflow = false;
  if (*p == '0') {
    ++p;
  } else {
    while (is_digit(p, end)) {
      const uint64_t d = static_cast<uint64_t>(*p - '0');
      if (value > (UINT64_MAX - d) / 10) overflow = true;
      value = value * 10 + d;
      ++p;
    }
  }
  if (p < end && *p == '.') {
    ++p;
    if (!is_digit(p, end)) return false;
    while (is_digit(p, end)) ++p;
    whole = false;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (!is_digit(p, end)) return false;
    while (is_digit(p, end)) ++p;
    whole = false;
  }
  if (whole && !overflow) {
    if (!negative) {
      handler_ok = h.number_unsigned(value);
      return true;
    }
    if (value <= static_cast<uint64_t>(INT64_MAX) + 1) {
      handler_ok = h.number_integer(value == static_cast<uint64_t>(INT64_MAX) + 1
                                        ? INT64_MIN
                                        : -static_cast<int64_t>(value));
      return true;
    }
  }
  buf.assign(start, static_cast<size_t>(p - start));
  double d = 0;
  const auto [rest, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), d);
  if (rest != buf.data() + buf.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Too large a magnitude, or too small: the first is refused, the second
    // is zero (with its sign), as the C library reads it.
    const size_t e = buf.find_first_of("eE");
    const std::string_view mantissa = std::string_view(buf).substr(0, e);
    long exponent = 0;
    if (e != std::string::npos) {
      const char* x = buf.data() + e + 1;
      const bool x_negative = *x == '-';
      if (*x == '+' || *x == '-') ++x;
      for (; x < buf.data() + buf.size(); ++x) {
        exponent = exponent * 10 + (*x - '0');
        if (exponent > 100000) break;  // far out of range either way
      }
      if (x_negative) exponent = -exponent;
    }
    // The decimal magnitude: the first non-zero digit's place plus the exponent.
    long place = 0;
    bool before_point = true, seen = false;
    for (char c : mantissa) {
      if (c == '.') {
        before_point = false;
      } else if (c >= '1' && c <= '9' && !seen) {
        seen = true;
        if (!before_point) break;
        ++place;
      } else if (c >= '0' && c <= '9') {
        if (before_point && seen) ++place;
        if (!before_point && !seen) --place;
      }
    }
    if (place + exponent > 0) return false;
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return false;
  }
  if (!std::isfinite(d)) return false;
  handler_ok = h.number_float(d, buf);
  return true;
}

inline bool literal(const char*& p, const char* end, std::string_view word) {
  if (static_cast<size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word) return false;
  p += word.size();
  return true;
}

}  // namespace json_events_detail

// `behind(p)` is told, every few MiB, that no byte before `p` will be read
// again.
template <class Handler, class Behind>
bool read_json_events(std::string_view text, Handler& h, Behind&& behind) {
  using namespace json_events_detail;
  constexpr size_t behind_step = 4u << 20;
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* told = p;
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) p += 3;
  std::vector<char> open;  // 'o' for each object the reader is inside, 'a' for each array
  std::string buf;
  constexpr size_t unknown_size = static_cast<size_t>(-1);
  enum class Next { value, key, after_value } next = Next::value;
  for (;;) {
    if (static_cast<size_t>(p - told) >= behind_step) {
      told = p;
      behind(p);
    }
    skip_space(p, end);
    if (next == Next::key) {
      if (p == end || *p != '"') return false;
      ++p;
      if (!read_text(p, end, buf) || !h.key(buf)) return false;
      skip_space(p, end);
      if (p == end || *p != ':') return false;
      ++p;
      next = Next::value;
      continue;
    }
    if (next == Next::after_value) {
      if (open.empty()) return p == end;
      if (p == end) return false;
      const char c = *p++;
      if (c == ',') {
        next = open.back() == 'o' ? Next::key : Next::value;
      } else if (c == '}' && open.back() == 'o') {
        open.pop_back();
        if (!h.end_object()) return false;
      } else if (c == ']' && open.back() == 'a') {
        open.pop_back();
        if (!h.end_array()) return false;
      } else {
        return false;
      }
      continue;
    }
    // A value.
    if (p == end) return false;
    bool ok = true;
    switch (*p) {
      case '{':
        ++p;
        if (!h.start_object(unknown_size)) return false;
        skip_space(p, end);
        if (p < end && *p == '}') {
          ++p;
          ok = h.end_object();
          next = Next::after_value;
        } else {
          open.push_back('o');
          next = Next::key;
        }
        break;
      case '[':
        ++p;
        if (!h.start_array(unknown_size)) return false;
        skip_space(p, end);
        if (p < end && *p == ']') {
          ++p;
          ok = h.end_array();
          next = Next::after_value;
        } else {
          open.push_back('a');
          next = Next::value;
        }
        break;
      case '"':
        ++p;
        if (!read_text(p, end, buf)) return false;
        ok = h.string(buf);
        next = Next::after_value;
        break;
      case 't':
        if (!literal(p, end, "true")) return false;
        ok = h.boolean(true);
        next = Next::after_value;
        break;
      case 'f':
        if (!literal(p, end, "false")) return false;
        ok = h.boolean(false);
        next = Next::after_value;
        break;
      case 'n':
        if (!literal(p, end, "null")) return false;
        ok = h.null();
        next = Next::after_value;
        break;
      default:
        if (*p != '-' && (*p < '0' || *p > '9')) return false;
        if (!read_number(p, end, h, buf, ok)) return false;
        next = Next::after_value;
        break;
    }
    if (!ok) return false;
  }
}

template <class Handler>
bool read_json_events(std::string_view text, Handler& h) {
  return read_json_events(text, h, [](const char*) {});
}

}  // namespace varnholt
