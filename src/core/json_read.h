#pragma once
// Member-by-member reads of JSON documents. An absent member gives the
// caller's default; a present member of an unusable type, or a value that is
// not an object, throws JsonShapeError, which ends the reading of that
// document at the caller's handler.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace varnholt {

using Json = nlohmann::json;

struct JsonShapeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Strings must be strings (null is a wrong type).
std::string json_string_or(const Json& obj, const char* key, const std::string& def);
// Booleans must be booleans (a number is a wrong type).
bool json_bool_or(const Json& obj, const char* key, bool def);
// Integers accept any number (a fraction is truncated toward zero, values out
// of range saturate) or a boolean (false = 0, true = 1).
int32_t json_int32_or(const Json& obj, const char* key, int32_t def);
int64_t json_int64_or(const Json& obj, const char* key, int64_t def);
// Sizes accept numbers only (a fraction is dropped; negative values give 0).
uint64_t json_size_or(const Json& obj, const char* key, uint64_t def);

// A compact JSON object body with members in byte order of the key and
// non-ASCII text as raw UTF-8. Returns false (and leaves `out` alone) when a
// value is not valid UTF-8.
bool json_compact_body(const Json& obj, std::string& out);

}  // namespace varnholt
