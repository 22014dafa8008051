/*
 * Checks the conversions between UTF-8, wide strings and paths, on Lithuanian letters, an emoji
 * and malformed input.
 */
#include <gtest/gtest.h>

#include "platform/text.h"

namespace varnholt {
namespace {

TEST(Text, WideRoundTripKeepsLithuanianLetters) {
  // Where wchar_t has 16 bits the emoji takes a surrogate pair, so the round trip covers that too.
  const std::string s = "ąčęėįšųūž ĄČĘĖĮŠŲŪŽ 🙂";
  std::wstring w = to_wide(s);
  EXPECT_EQ(to_utf8(w), s);
  EXPECT_TRUE(to_wide("").empty());
}

TEST(Text, InvalidUtf8BecomesReplacementCharacters) {
  std::wstring w = to_wide(std::string("a\xC5") + "b");  // cut inside a two-byte letter
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w.front(), L'a');
  EXPECT_EQ(w.back(), L'b');
  EXPECT_NE(w.find(L'\uFFFD'), std::wstring::npos);
}

TEST(Text, PathsFromUtf8) {
  auto p = path_from_utf8("Žaidimai/varnholt");
  EXPECT_EQ(path_to_utf8(p.filename()), "varnholt");
  EXPECT_EQ(path_to_utf8(p.parent_path()), "Žaidimai");
}

}  // namespace
}  // namespace varnholt
