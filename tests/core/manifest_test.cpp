/*
 * Feeds JSON texts to read_manifest and checks its verdict, the number of file entries and the
 * values that land in the Manifest. Unknown members are tolerated, while a known text or size
 * member of the wrong type fails the whole read. Each text is read into a new Manifest, so
 * whatever the text leaves out shows its default.
 */
#include <gtest/gtest.h>

#include "core/manifest.h"

namespace varnholt {
namespace {

TEST(ManifestReader, WellFormedOrNot) {
  struct Case {
    const char* text;
    bool ok;
    size_t files;
  };
  // A "files" value that is not an array counts as no files, but an array element that is not an
  // object rejects the text. A size may be any JSON number, so 1.9, -4 and 1e300 still give three
  // entries.
  const Case cases[] = {
      {"{}", true, 0},
      {R"({"files": [{"path": "a", "url": "u", "sha256": "s", "size": 3, "extra": {"x": [1, {"y": 2}]}}]})", true, 1},
      {R"({"files": {"path": "a"}})", true, 0},
      {R"({"files": 3, "other": [[1], {"files": [5]}]})", true, 0},
      {R"({"files": [{}]})", true, 1},
      {R"({"files": [{"size": 1.9}, {"size": -4}, {"size": 1e300}]})", true, 3},
      {R"([1])", false, 0},
      {R"("text")", false, 0},
      {"not json", false, 0},
      {R"({"a": 1} trailing)", false, 0},
      {R"({"launcher_version": 2})", false, 0},
      {R"({"asset_version": null})", false, 0},
      {R"({"files": [5]})", false, 0},
      {R"({"files": [[1]]})", false, 0},
      {R"({"files": [{"size": "12"}]})", false, 0},
      {R"({"files": [{"path": 1}]})", false, 0},
      {R"({"files": [{"sha256": true}]})", false, 0},
      {R"({"files": [{"url": {}}]})", false, 0},
      {R"({"files": [{"size": true}]})", false, 0},
      // A repeated member counts by its last occurrence, as in a document.
      {R"({"launcher_version": 2, "launcher_version": "2.0"})", true, 0},
      {R"({"files": [5], "files": []})", true, 0},
      {R"({"files": [{"path": "a"}], "files": 1})", true, 0},
      {R"({"files": [{"path": 1, "path": "b"}]})", true, 1},
  };
  for (const auto& c : cases) {
    Manifest m;
    EXPECT_EQ(read_manifest(c.text, m), c.ok) << c.text;
    // The file count is compared only for accepted texts; nothing is promised here about what a
    // rejected read leaves in m.
    if (c.ok) {
      EXPECT_EQ(m.files.size(), c.files) << c.text;
    }
  }
}

TEST(ManifestReader, ValuesAndDefaults) {
  Manifest m;
  ASSERT_TRUE(read_manifest(R"({"launcher_version": "2.0", "asset_version": "701", "launcher_exe_url": "http://x/l",
      "files": [{"path": "data/ž.pak", "url": "http://x/f", "sha256": "ab", "size": 12.9},
                {"size": -4}, {"size": 18446744073709551615}]})",
                            m));
  EXPECT_EQ(m.launcher_version, "2.0");
  // The text has no client_version, so the default stays beside the members that were read.
  EXPECT_EQ(m.client_version, "1.0.0");
  EXPECT_EQ(m.asset_version, "701");
  EXPECT_EQ(m.launcher_exe_url, "http://x/l");
  ASSERT_EQ(m.files.size(), 3u);
  EXPECT_EQ(m.files[0].path, "data/ž.pak");
  EXPECT_EQ(m.files[0].url, "http://x/f");
  EXPECT_EQ(m.files[0].sha256, "ab");
  EXPECT_EQ(m.files[0].size, 12u) << "a fraction is dropped";
  // A negative size becomes 0 instead of wrapping round to a huge unsigned number.
  EXPECT_EQ(m.files[1].size, 0u);
  EXPECT_TRUE(m.files[1].path.empty());
  // This is 2^64 - 1, the largest 64-bit value. It has to be kept as an integer, because a detour
  // through a double would round it up to 2^64.
  EXPECT_EQ(m.files[2].size, 18446744073709551615u);

  Manifest d;
  ASSERT_TRUE(read_manifest("{}", d));
  EXPECT_EQ(d.launcher_version, "1.0.0");
  EXPECT_EQ(d.asset_version, "687");
  EXPECT_TRUE(d.launcher_exe_url.empty());
}

}  // namespace
}  // namespace varnholt
