#include <gtest/gtest.h>

#include "core/update/release_trust.h"
#include "support/helpers.h"
#include "support/release_keys.h"

namespace varnholt {

// Made by cmake/trusted_keys.cmake from both test keys' PEM files, as a
// launcher built with VARNHOLT_TRUSTED_KEYS gets its anchor.
TrustAnchor test_built_trust_anchor();

namespace {

using namespace std::chrono;

TEST(Rfc3339, ReadsUtcAndOffsetTimes) {
  const sys_seconds noon = sys_days(year{2027} / 1 / 15) + hours(12);
  struct Case {
    const char* text;
    sys_seconds expected;
  };
  const Case good[] = {
      {"2027-01-15T12:00:00Z", noon},
      {"2027-01-15t12:00:00z", noon},
      {"2027-01-15T12:00:00.75Z", noon},
      {"2027-01-15T14:30:00+02:30", noon},
      {"2027-01-15T07:00:00-05:00", noon},
      {"2024-02-29T00:00:00Z", sys_days(year{2024} / 2 / 29)},
  };
  for (const Case& c : good) {
    sys_seconds t;
    ASSERT_TRUE(parse_rfc3339(c.text, t)) << c.text;
    EXPECT_EQ(t, c.expected) << c.text;
  }
  const char* bad[] = {"",
                       "2027-01-15",
                       "2027-01-15T12:00:00",
                       "2027-01-15 12:00:00Z",
                       "2027-13-15T12:00:00Z",
                       "2027-02-29T12:00:00Z",
                       "2027-01-15T24:00:00Z",
                       "2027-01-15T12:00:00Zjunk",
                       "2027-01-15T12:00:00.Z",
                       "2027-01-15T12:00:00+0200",
                       "27-01-15T12:00:00Z"};
  for (const char* text : bad) {
    sys_seconds t;
    EXPECT_FALSE(parse_rfc3339(text, t)) << text;
  }
  sys_seconds back;
  ASSERT_TRUE(parse_rfc3339(format_rfc3339_utc(noon + seconds(7)), back));
  EXPECT_EQ(back, noon + seconds(7));
  EXPECT_EQ(format_rfc3339_utc(noon), "2027-01-15T12:00:00Z");
}

TEST(ReleaseMembers, ReadsOnlyTopLevelIntegerReleaseAndTextExpiry) {
  struct Case {
    const char* manifest;
    bool has_release;
    uint64_t release;
    bool has_expires;
  };
  const Case cases[] = {
      {R"({"release": 7, "expires": "2027-01-15T12:00:00Z"})", true, 7, true},
      {R"({"release": 7, "release": 9})", true, 9, false},
      {R"({"release": 7, "release": "9"})", false, 0, false},
      {R"({"release": -1})", false, 0, false},
      {R"({"release": 2.5})", false, 0, false},
      {R"({"expires": 5})", false, 0, false},
      {R"({"files": [{"release": 3, "expires": "x"}], "meta": {"release": 4}})", false, 0, false},
  };
  for (const Case& c : cases) {
    ReleaseMembers m;
    ASSERT_TRUE(read_release_members(c.manifest, m)) << c.manifest;
    EXPECT_EQ(m.has_release, c.has_release) << c.manifest;
    EXPECT_EQ(m.release, c.release) << c.manifest;
    EXPECT_EQ(m.has_expires, c.has_expires) << c.manifest;
  }
  for (const char* not_object : {"[]", "7", "{\"release\": 1", ""}) {
    ReleaseMembers m;
    EXPECT_FALSE(read_release_members(not_object, m)) << not_object;
  }
}

TEST(SignatureFile, RoundTripsAndRefusesDamagedFiles) {
  const std::string raw(64, '\x5a');
  const std::string text = signature_file_text("c102eb1b6f36561a", raw);
  std::string id, sig;
  ASSERT_TRUE(read_signature_file(text, id, sig));
  EXPECT_EQ(id, "c102eb1b6f36561a");
  EXPECT_EQ(sig, raw);
  const std::string hex128(128, 'a');
  const std::string bad[] = {
      "",
      "garbage",
      text.substr(0, text.size() / 2),
      R"({"signature": ")" + hex128 + R"("})",
      R"({"key_id": "", "signature": ")" + hex128 + R"("})",
      R"({"key_id": 5, "signature": ")" + hex128 + R"("})",
      R"({"key_id": "c102eb1b6f36561a", "signature": ")" + hex128.substr(1) + R"("})",
      R"({"key_id": "c102eb1b6f36561a", "signature": ")" + hex128.substr(1) + R"(g"})",
      R"({"key_id": "c102eb1b6f36561a", "signature": ")" + hex128 + R"(", "pad": ")" + std::string(5000, ' ') +
          R"("})",
  };
  for (const std::string& b : bad) EXPECT_FALSE(read_signature_file(b, id, sig)) << b.substr(0, 80);
}

TEST(ReleaseState, KeepsTheHighestReleaseInTheConfigurationFolder) {
  test::TempDir dir;
  EXPECT_EQ(load_highest_release(dir.path()), 0u);
  ASSERT_TRUE(store_highest_release(dir.path(), 41));
  EXPECT_EQ(load_highest_release(dir.path()), 41u);
  EXPECT_EQ(test::list_files(dir.path()), std::vector<std::string>{"release_state.json"}) << "no temporary file left";
  test::write_file(dir / "release_state.json", "{\"highest_release\": \"41\"}");
  EXPECT_EQ(load_highest_release(dir.path()), 0u);
}

TEST(TrustAnchor, BuiltFromPemFilesAndClosedWhenNoKeyReads) {
  const TrustAnchor built = test_built_trust_anchor();
  EXPECT_TRUE(built.required);
  ASSERT_EQ(built.keys.size(), 2u);
  EXPECT_EQ(built.keys[0].key_id, test::kStudioKey.key_id);
  EXPECT_EQ(built.keys[1].key_id, test::kOtherKey.key_id);

  // Keys that cannot be read leave signatures required: nothing is accepted.
  const TrustAnchor broken = trust_anchor_from_pems({"not a key"});
  EXPECT_TRUE(broken.required);
  EXPECT_TRUE(broken.keys.empty());
  const std::string manifest = R"({"release": 1, "expires": "2999-01-01T00:00:00Z"})";
  const std::string sig = test::sign_for_test(test::kStudioKey, manifest);
  uint64_t release = 0;
  EXPECT_EQ(judge_release(broken, manifest, &sig, 0, system_clock::now(), release), ReleaseVerdict::bad_signature);
  EXPECT_EQ(judge_release(built, manifest, &sig, 0, system_clock::now(), release), ReleaseVerdict::accepted);
  EXPECT_EQ(release, 1u);

  EXPECT_FALSE(trust_anchor_from_pems({}).required);
}

TEST(JudgeRelease, SignedManifestsWithoutReleaseOrExpiryAreRefused) {
  const TrustAnchor anchor = test::anchor_trusting(test::kStudioKey);
  struct Case {
    const char* manifest;
    ReleaseVerdict verdict;
  };
  const Case cases[] = {
      {R"({"expires": "2999-01-01T00:00:00Z"})", ReleaseVerdict::older_release},
      {R"({"release": 3})", ReleaseVerdict::expired},
      {R"({"release": 3, "expires": "soon"})", ReleaseVerdict::expired},
      {R"([1, 2])", ReleaseVerdict::malformed},
  };
  for (const Case& c : cases) {
    const std::string sig = test::sign_for_test(test::kStudioKey, c.manifest);
    uint64_t release = 0;
    EXPECT_EQ(judge_release(anchor, c.manifest, &sig, 0, system_clock::now(), release), c.verdict) << c.manifest;
  }
}

}  // namespace
}  // namespace varnholt
