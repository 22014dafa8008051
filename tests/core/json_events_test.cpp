#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json_events.h"

namespace varnholt {
namespace {

using Json = nlohmann::json;

// Every event as a short text, in order. Usable by both readers, so that the
// fast reader can be held against the general-purpose one on the same text.
struct Recorder : nlohmann::json_sax<Json> {
  std::vector<std::string> events;
  bool null() override { return add("null"); }
  bool boolean(bool v) override { return add(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return add("int " + std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add("uint " + std::to_string(v)); }
  bool number_float(number_float_t v, const string_t&) override {
    char b[64];
    std::snprintf(b, sizeof b, "float %.17g", v);
    return add(b);
  }
  bool string(string_t& v) override { return add("text " + v); }
  bool binary(binary_t&) override { return add("binary"); }
  bool start_object(std::size_t) override { return add("{"); }
  bool key(string_t& k) override { return add("key " + k); }
  bool end_object() override { return add("}"); }
  bool start_array(std::size_t) override { return add("["); }
  bool end_array() override { return add("]"); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  bool add(std::string e) {
    events.push_back(std::move(e));
    return true;
  }
};

// The outcome of each reader: refused, or its events.
struct Outcome {
  bool ok = false;
  std::vector<std::string> events;
};

Outcome library_reading(const std::string& text) {
  Recorder r;
  Outcome o;
  o.ok = Json::sax_parse(text, &r, Json::input_format_t::json, true, false);
  if (o.ok) o.events = std::move(r.events);
  return o;
}

Outcome fast_reading(const std::string& text) {
  Recorder r;
  Outcome o;
  o.ok = read_json_events(text, r);
  if (o.ok) o.events = std::move(r.events);
  return o;
}

// Each text is read as the general-purpose reader reads it: the same verdict,
// and for accepted text the same events with the same values.
TEST(JsonEvents, ReadsAsTheGeneralReader) {
  const std::string texts[] = {
      // Structure.
      "{}", "[]", " \t\r\n{ \"a\" : [ 1 , { } , [ ] ] } \n", R"({"a":{"b":{"c":[[[]]]}}})",
      "", " ", "{", "}", "[", "]", "[1,]", R"({"a":1,})", R"({"a" 1})", R"({1:2})", R"({"a":1 "b":2})",
      "[1 2]", "1 2", "[1]x", "{}{}", "[}", "{]", R"({"a"})", R"({,"a":1})", "[,1]",
      // Scalars at the top, literals.
      "true", "false", "null", "tru", "nul", "truex", "[true,false,null]", "[nulll]", "True",
      // White space: only the four JSON kinds.
      "\f[]", "[\v]", std::string("[\0]", 3),
      // A byte order mark is allowed before the value only.
      "\xEF\xBB\xBF[1]", "\xEF\xBB[1]", "[\xEF\xBB\xBF" "1]", "\xEF\xBB\xBF",
      // Texts and escapes.
      R"(["", "a b", "\"\\\/\b\f\n\r\t"])", R"(["\u0041\u00e9\u20AC"])", R"(["\u0000x"])",
      R"(["\ud83d\ude00"])", R"(["\ud83d"])", R"(["\ud83dx"])", R"(["\ud83d\u0041"])", R"(["\ude00"])",
      R"(["\u12"])", R"(["\u12G4"])", R"(["\x"])", R"(["\'"])", "[\"a", "[\"a\\", "[\"\t\"]", "[\"a\tb\"]", "[\"\x01n\"]", "[\"\x1f\"]",
      "[\"\x7f\"]",
      // UTF-8: well formed, overlong, surrogates, beyond U+10FFFF, cut short.
      "[\"\xC4\x85\xC5\xBE\xE2\x82\xAC\xF0\x9F\x98\x80\"]", "[\"\xC0\x80\"]", "[\"\xC1\xBF\"]",
      "[\"\xE0\x80\x80\"]", "[\"\xE0\xA0\x80\"]", "[\"\xED\x9F\xBF\"]", "[\"\xED\xA0\x80\"]",
      "[\"\xF0\x80\x80\x80\"]", "[\"\xF0\x90\x80\x80\"]", "[\"\xF4\x8F\xBF\xBF\"]", "[\"\xF4\x90\x80\x80\"]",
      "[\"\xF5\x80\x80\x80\"]", "[\"\x80\"]", "[\"\xC4\"]", "[\"\xE2\x82\"]", "[\"\xF0\x9F\x98\"]",
      "[\"\xC4\x41\"]", "[\xC4\x85]",
      // Numbers.
      "[0, -0, 7, -7, 1.5, -1.5, 1e5, 1E+5, 1e-5, 0.0, -0.0, 10, 1.0e2]", "[01]", "[-01]", "[1.]", "[.5]",
      "[+1]", "[1e]", "[1e+]", "[-]", "[--1]", "[1.e5]", "[0x10]", "[NaN]", "[Infinity]", "[-Infinity]",
      "[9223372036854775807, -9223372036854775808, -9223372036854775809]",
      "[18446744073709551615, 18446744073709551616, 123456789012345678901234567890]",
      "[1e308, 1.7976931348623157e308, 1e309, -1e400, 1e400]", "[1e-400, -1e-400, 4.9e-324, 1e-320]",
      "[0.1, 0.30000000000000004, 2.5e-3, 123.456e-2]",
  };
  for (const std::string& text : texts) {
    const Outcome want = library_reading(text);
    const Outcome got = fast_reading(text);
    EXPECT_EQ(got.ok, want.ok) << text;
    EXPECT_EQ(got.events, want.events) << text;
  }
}

// The one place where the readers part: the general reader takes a NUL byte
// outside a text for the end of the input and ignores whatever follows it.
// Here it is a byte after the value like any other, so the text is refused.
TEST(JsonEvents, NothingAfterTheValue) {
  using namespace std::string_literals;
  for (const std::string& text : {"[]\0"s, "{}\0{\"files\": 1}"s}) {
    Recorder r;
    EXPECT_FALSE(read_json_events(text, r)) << text;
  }
}

// Depth is bounded only by memory: no recursion to run out of stack.
TEST(JsonEvents, DeepNesting) {
  const size_t depth = 200000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  Recorder r;
  EXPECT_TRUE(read_json_events(deep, r));
  EXPECT_EQ(r.events.size(), depth * 2);
  EXPECT_FALSE(read_json_events(std::string(depth, '[') + std::string(depth - 1, ']'), r));
}

// A handler that returns false ends the reading at once, with a refusal.
TEST(JsonEvents, HandlerStops) {
  struct StopAtSecondText : Recorder {
    bool string(string_t& v) override { return events.size() < 2 && add("text " + v); }
  } r;
  EXPECT_FALSE(read_json_events(std::string(R"(["a", "b", "c"])"), r));
  EXPECT_EQ(r.events, (std::vector<std::string>{"[", "text a"}));
}

}  // namespace
}  // namespace varnholt
