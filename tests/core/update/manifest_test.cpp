#include <gtest/gtest.h>

#include "core/update/manifest.h"

namespace varnholt {
namespace {

TEST(ManifestReader, WellFormedOrNot) {
  struct Case {
    const char* text;
    bool ok;
    size_t files;
  };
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
      // A repeated "files" counts by its last value, whole: nothing of a
      // broken earlier value (stray values inside an element that is not an
      // object) reaches it.
      {R"({"files": [{"path": "a"}, [5]], "files": [{"url": "u"}]})", true, 1},
      {R"({"files": [{"url": "u"}, [{"path": 1}]], "files": [{"path": "b"}, {"size": 2}]})", true, 2},
  };
  for (const auto& c : cases) {
    Manifest m;
    EXPECT_EQ(read_manifest(c.text, m), c.ok) << c.text;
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
  EXPECT_EQ(m.client_version, "1.0.0");
  EXPECT_EQ(m.asset_version, "701");
  EXPECT_EQ(m.launcher_exe_url, "http://x/l");
  ASSERT_EQ(m.files.size(), 3u);
  EXPECT_EQ(m.files[0].path, "data/ž.pak");
  EXPECT_EQ(m.files[0].url, "http://x/f");
  EXPECT_EQ(m.files[0].sha256, "ab");
  EXPECT_EQ(m.files[0].size, 12u) << "a fraction is dropped";
  EXPECT_EQ(m.files[1].size, 0u);
  EXPECT_TRUE(m.files[1].path.empty());
  EXPECT_EQ(m.files[2].size, 18446744073709551615u);

  // The earlier value named a path only inside a broken element.
  Manifest r;
  ASSERT_TRUE(read_manifest(
      R"({"files": [{"url": "u", "sha256": "x"}, {"path": "ok"}, ["../evil"]], "files": [{"url": "u2"}]})", r));
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].path, "");
  EXPECT_EQ(r.files[0].url, "u2");
  EXPECT_EQ(r.files[0].sha256, "");

  // "size" is unsigned: a value below zero is marked, so that it matches no file.
  Manifest n;
  ASSERT_TRUE(read_manifest(R"({"files": [{"size": 0}, {"size": -0.5}, {"size": -1}, {"size": 0.5}]})", n));
  ASSERT_EQ(n.files.size(), 4u);
  EXPECT_FALSE(n.files[0].negative_size);
  EXPECT_TRUE(n.files[1].negative_size);
  EXPECT_TRUE(n.files[2].negative_size);
  EXPECT_FALSE(n.files[3].negative_size);

  // "chunks_url" is optional: a text is kept, any other value means no index
  // and never makes the manifest malformed; the last occurrence counts.
  Manifest c;
  ASSERT_TRUE(read_manifest(R"({"files": [{"path": "a", "chunks_url": "http://x/c.json"}, {"chunks_url": 5},
      {"chunks_url": {"u": "v"}}, {"chunks_url": "http://x/1", "chunks_url": null}]})", c));
  ASSERT_EQ(c.files.size(), 4u);
  EXPECT_EQ(c.files[0].chunks_url, "http://x/c.json");
  EXPECT_EQ(c.files[0].path, "a");
  EXPECT_EQ(c.files[1].chunks_url, "");
  EXPECT_EQ(c.files[2].chunks_url, "");
  EXPECT_EQ(c.files[3].chunks_url, "");

  // The index's digest and size come as a pair: both kept, both absent (an
  // older publisher, the index is still named), or the index is not usable.
  const std::string sha(64, 'a');
  const struct {
    const char* members;
    bool index_kept;
    const char* digest;
    uint64_t size;
  } pairs[] = {
      {R"("chunks_sha256": "SHA", "chunks_size": 1234)", true, "SHA", 1234},
      {"", true, "", 0},
      {R"("chunks_sha256": "SHA")", false, "", 0},
      {R"("chunks_size": 1234)", false, "", 0},
      {R"("chunks_sha256": 7, "chunks_size": 1234)", false, "", 0},
      {R"("chunks_sha256": "SHA", "chunks_size": -1)", false, "", 0},
      {R"("chunks_sha256": "SHA", "chunks_size": "1234")", false, "", 0},
      {R"("chunks_sha256": "SHA", "chunks_size": -1, "chunks_size": 99)", true, "SHA", 99},
  };
  for (const auto& p : pairs) {
    std::string members = p.members;
    for (size_t at; (at = members.find("SHA")) != std::string::npos;) members.replace(at, 3, sha);
    Manifest m;
    ASSERT_TRUE(read_manifest(R"({"files": [{"path": "a", "chunks_url": "http://x/c.json")" +
                                  (members.empty() ? "" : ", " + members) + "}, {\"path\": \"b\"}]}",
                              m))
        << p.members;
    ASSERT_EQ(m.files.size(), 2u);
    EXPECT_EQ(m.files[0].chunks_url, p.index_kept ? "http://x/c.json" : "") << p.members;
    EXPECT_EQ(m.files[0].chunks_sha256, std::string(p.digest) == "SHA" ? sha : "") << p.members;
    EXPECT_EQ(m.files[0].chunks_size, p.size) << p.members;
    EXPECT_EQ(m.files[1].chunks_sha256, "") << "nothing carries into the next entry";
  }

  Manifest d;
  ASSERT_TRUE(read_manifest("{}", d));
  EXPECT_EQ(d.launcher_version, "1.0.0");
  EXPECT_EQ(d.asset_version, "687");
  EXPECT_TRUE(d.launcher_exe_url.empty());
}

// The optional mirrors: kept when they name an http(s) base, dropped one by
// one otherwise, never a reason to refuse the manifest.
TEST(ManifestReader, Mirrors) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::pair<std::string, uint32_t>> want;
  };
  const std::vector<Case> cases = {
      {"absent", R"({"files": []})", {}},
      {"bare URLs and objects with weights",
       R"({"mirrors": ["https://a.test/r/", {"url": "http://b.test/", "weight": 3}, {"weight": 2, "url": "http://c.test"}]})",
       {{"https://a.test/r/", 1}, {"http://b.test/", 3}, {"http://c.test", 2}}},
      {"after the files, and a fraction of a weight dropped",
       R"({"files": [{"path": "a"}], "mirrors": [{"url": "http://b.test/", "weight": 2.7}]})",
       {{"http://b.test/", 2}}},
      {"bad elements left out",
       R"({"mirrors": [5, null, [], {"url": 3}, {"url": "ftp://x/"}, "file:///etc/", {"url": "http://w.test/", "weight": 0},
          {"url": "http://w.test/", "weight": -1}, {"url": "http://w.test/", "weight": 1001},
          {"url": "http://w.test/", "weight": "2"}, {"url": {"url": "http://n.test/"}}, {"x": "http://n.test/"},
          "http://ok.test/"]})",
       {{"http://ok.test/", 1}}},
      {"not an array", R"({"mirrors": "http://a.test/"})", {}},
      {"the last occurrence counts", R"({"mirrors": ["http://a.test/"], "mirrors": ["http://b.test/"]})",
       {{"http://b.test/", 1}}},
      {"a mirrors member inside an entry is no mirror",
       R"({"files": [{"path": "a", "mirrors": ["http://a.test/"]}], "x": {"mirrors": ["http://b.test/"]}})",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    ASSERT_TRUE(read_manifest(c.text, m));
    std::vector<std::pair<std::string, uint32_t>> got;
    for (const ManifestMirror& mm : m.mirrors) got.emplace_back(mm.url, mm.weight);
    EXPECT_EQ(got, c.want);
  }
  // At most kMaxMirrors are read.
  std::string many = R"({"mirrors": [)";
  for (size_t i = 0; i < kMaxMirrors + 5; ++i) many += (i ? ",\"http://m" : "\"http://m") + std::to_string(i) + ".test/\"";
  many += "]}";
  Manifest m;
  ASSERT_TRUE(read_manifest(many, m));
  EXPECT_EQ(m.mirrors.size(), kMaxMirrors);
  EXPECT_EQ(m.mirrors.back().url, "http://m" + std::to_string(kMaxMirrors - 1) + ".test/");
}

// A text large enough to be given back while it is read gives the entries
// the text holds, every one of them, whole and malformed alike, and is
// empty afterwards.
TEST(ManifestReader, TextGivenBackAsItIsRead) {
  std::string entries;
  for (int i = 0; i < 60000; ++i) {
    if (i > 0) entries += ",\n";
    entries += R"({"path": "data/f)" + std::to_string(i) + R"(.pak", "url": "http://127.0.0.1:1/f)" +
               std::to_string(i) + R"(", "sha256": ")" + std::string(64, "0123456789abcdef"[i % 16]) +
               R"(", "size": )" + std::to_string(i) + "}";
  }
  const std::string whole = R"({"asset_version": "9", "files": [)" + entries + "]}";
  ASSERT_GT(whole.size(), 2u * 4 * 1024 * 1024) << "several steps of the reading";
  for (const std::string& text : {whole, whole.substr(0, whole.size() - 2) + "}"}) {
    Manifest want, got;
    const bool ok = read_manifest(text, want);
    std::string consumed = text;
    EXPECT_EQ(read_manifest_consuming(consumed, got), ok);
    EXPECT_TRUE(consumed.empty());
    if (!ok) continue;
    ASSERT_EQ(got.files.size(), 60000u);
    EXPECT_EQ(got.asset_version, "9");
    for (size_t i = 0; i < got.files.size(); i += 997) {
      EXPECT_EQ(got.files[i].path, want.files[i].path);
      EXPECT_EQ(got.files[i].url, want.files[i].url);
      EXPECT_EQ(got.files[i].sha256, want.files[i].sha256);
      EXPECT_EQ(got.files[i].size, want.files[i].size);
    }
    EXPECT_EQ(got.files.back().path, "data/f59999.pak");
  }
}

}  // namespace
}  // namespace varnholt
