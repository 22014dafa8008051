/*
 * Looks up a key in a JSON object and converts the value found. `member` serves each typed reader:
 * a null result selects the caller's default, while a found value goes on to type checks that end
 * in `wrong_type` on a mismatch. The two signed integer readers share `number_as`; sizes have
 * their own conversion. The writer at the end turns a serialisation exception into a false result.
 */
#include "core/json_read.h"

#include <cmath>
#include <limits>

namespace varnholt {

namespace {

const Json* member(const Json& obj, const char* key) {
  // Checked here because `find` on a non-object just reports the key as absent, which would pass
  // for a default.
  if (!obj.is_object()) throw JsonShapeError(std::string("not an object when reading ") + key);
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

[[noreturn]] void wrong_type(const char* key) { throw JsonShapeError(std::string("unusable type of ") + key); }

template <class Int>
Int number_as(const Json& v, const char* key) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t x = v.get<int64_t>();
    if constexpr (std::is_same_v<Int, int64_t>) return x;
    return static_cast<Int>(x);
  }
  if (v.is_number_unsigned()) return static_cast<Int>(v.get<uint64_t>());
  if (v.is_number_float()) {
    // Truncating comes first, so -2.7 gives -2. NaN fails both range tests below and needs its own
    // exit before the cast.
    double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return 0;
    if (d <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    // For `int32_t`, 3000000000.5 ends here and gives 2147483647.
    if (d >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    return static_cast<Int>(d);
  }
  wrong_type(key);
}

}  // namespace

std::string json_string_or(const Json& obj, const char* key, const std::string& def) {
  const Json* v = member(obj, key);
  if (!v) return def;
  if (!v->is_string()) wrong_type(key);
  return v->get<std::string>();
}

bool json_bool_or(const Json& obj, const char* key, bool def) {
  const Json* v = member(obj, key);
  if (!v) return def;
  if (!v->is_boolean()) wrong_type(key);
  return v->get<bool>();
}

int32_t json_int32_or(const Json& obj, const char* key, int32_t def) {
  const Json* v = member(obj, key);
  return v ? number_as<int32_t>(*v, key) : def;
}

int64_t json_int64_or(const Json& obj, const char* key, int64_t def) {
  const Json* v = member(obj, key);
  return v ? number_as<int64_t>(*v, key) : def;
}

uint64_t json_size_or(const Json& obj, const char* key, uint64_t def) {
  const Json* v = member(obj, key);
  if (!v) return def;
  if (!v->is_number()) wrong_type(key);
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    int64_t x = v->get<int64_t>();
    return x < 0 ? 0 : static_cast<uint64_t>(x);
  }
  double d = std::trunc(v->get<double>());
  // Written as a negation so that NaN also gives 0.
  if (!(d > 0)) return 0;
  if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

bool json_compact_body(const Json& obj, std::string& out) {
  try {
    // `dump` throws before the assignment takes place, which is why `out` keeps its old text on
    // failure.
    out = obj.dump(-1, ' ', false, Json::error_handler_t::strict);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace varnholt
