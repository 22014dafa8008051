/*
 * Exercises the decision whether a signed release manifest may be used, from the pieces it rests
 * on up to the verdict. Expiry texts become UTC seconds, the release number and expiry are read
 * from the top level of the JSON, and a digest identifies the content apart from its expiry.
 * Numbers and digests are stored per server and key and come back as a floor, which judge_release
 * takes along with the trust anchor, manifest, signature and current time. Manifests to be judged
 * are signed with test keys at run time.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/update/release_state.h"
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
  // The first five texts name the same instant: an offset is subtracted to reach UTC, so 14:30 at
  // +02:30 and 07:00 at -05:00 both give 12:00. Lower-case separators are accepted, and a fraction
  // is dropped, not rounded, so 12:00:00.75 stays 12:00:00.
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
  // Calendar and syntax are both checked: 2027 has no 29 February, hour 24 is refused, a dot needs
  // digits after it, and an offset needs its colon. A time without any zone is refused as well,
  // since it names no single instant.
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
  // Seven seconds past noon make the round trip show that the seconds survive formatting and
  // parsing.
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
  // The last occurrence decides even when its type is wrong: 7 followed by the text "9" leaves no
  // release at all, rather than falling back to 7. Members of the same name inside "files" or
  // "meta" do not count.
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
    // The return value tells only whether the text is a JSON object. An unusable member still
    // gives true, with its has_ flag false and, for the release, the number 0, so a caller has to
    // look at the flags too.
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
  // A raw signature is 64 bytes, written in the file as 128 hex digits.
  const std::string raw(64, '\x5a');
  const std::string text = signature_file_text("c102eb1b6f36561a", raw);
  std::string id, sig;
  ASSERT_TRUE(read_signature_file(text, id, sig));
  EXPECT_EQ(id, "c102eb1b6f36561a");
  EXPECT_EQ(sig, raw);
  const std::string hex128(128, 'a');
  // Two of these differ only in the hex: one has 127 digits, the other 127 digits and a "g", which
  // makes the right length but no valid digit. The last has a usable id and signature but also a
  // member padded with 5000 spaces.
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

TEST(ContentDigest, ARenewalKeepsItAndAnyOtherChangeMovesIt) {
  const std::string base = R"({"release": 3, "expires": "2027-01-15T12:00:00Z", "files": [{"expires": "x"}]})";
  const std::string digest = release_content_digest(base);
  ASSERT_EQ(digest.size(), 64u);
  struct Case {
    std::string manifest;
    bool same;
  };
  // The value of the top-level "expires" is left out whatever its type, so even 17 keeps the
  // digest. All else counts as it is written: a byte order mark, an escaped letter in the member
  // name, a nested "expires" or an added member gives another digest.
  const Case cases[] = {
      {R"({"release": 3, "expires": "2027-03-01T00:00:00Z", "files": [{"expires": "x"}]})", true},
      {R"({"release": 3, "expires": 17, "files": [{"expires": "x"}]})", true},
      {"\xEF\xBB\xBF" R"({"release": 3, "expires": "2027-03-01T00:00:00Z", "files": [{"expires": "x"}]})", false},
      {R"({"release": 3, "exp\u0069res": "2027-03-01T00:00:00Z", "files": [{"expires": "x"}]})", false},
      {R"({"release": 3, "expires": "2027-01-15T12:00:00Z", "files": [{"expires": "y"}]})", false},
      {R"({"release": 4, "expires": "2027-01-15T12:00:00Z", "files": [{"expires": "x"}]})", false},
      {R"({"release": 3, "expires": "2027-01-15T12:00:00Z", "files": [{"expires": "x"}], "a": 1})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(release_content_digest(c.manifest) == digest, c.same) << c.manifest;
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(release_content_digest(bom + cases[0].manifest), release_content_digest(bom + base))
      << "a byte order mark, as the reader allows it, is no reason to miss the expiry";

  // The spans are those of top-level values only, nested containers skipped whole.
  const std::string text = R"({"a": {"expires": [1, {"b": "}"}]}, "expires" : "T" , "c": [], "expires": null})";
  // Each span is a pair of byte offsets, start and one past the end, so their difference is the
  // length. Both occurrences of a repeated member are reported, in text order, and the brace
  // inside the nested string must not end its container early.
  std::vector<std::pair<size_t, size_t>> spans;
  ASSERT_TRUE(top_level_value_spans(text, "expires", spans));
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(text.substr(spans[0].first, spans[0].second - spans[0].first), "\"T\"");
  EXPECT_EQ(text.substr(spans[1].first, spans[1].second - spans[1].first), "null");
  // The JSON reader stops at a NUL byte, and so does the walk.
  EXPECT_TRUE(top_level_value_spans(std::string("{\"a\": 1}\0junk", 14), "a", spans));
  // The walk checks the whole object, not just the member asked for: a trailing comma, a missing
  // colon, an open string, text after the end or a mismatched bracket makes it fail.
  for (const char* bad : {"", "[]", "{", R"({"a": 1,})", R"({"a" 1})", R"({"a": "1})", R"({"a": 1} x)", "{\"a\": [1}"}) {
    EXPECT_FALSE(top_level_value_spans(bad, "a", spans)) << bad;
  }
}

TEST(ReleaseState, KeepsAFloorPerServerAndKeyAndHonoursAnOlderLaunchersFile) {
  test::TempDir dir;
  const TrustAnchor studio = test::anchor_trusting(test::kStudioKey);
  const TrustAnchor other = test::anchor_trusting(test::kOtherKey);
  ReleaseState state;
  // A folder without a state file is a successful load with no records, unlike a damaged file,
  // which fails at the end of this test.
  ASSERT_TRUE(load_release_state(dir.path(), state));
  EXPECT_TRUE(state.records.empty());
  // The origin is the key the floors are kept under, so different spellings of one server must
  // agree: scheme and host become lower case, the default port is written out and the path is
  // dropped.
  EXPECT_EQ(server_origin("HTTP://Play.Example.LT/"), "http://play.example.lt:80");
  EXPECT_EQ(server_origin("https://play.example.lt:8443/x"), "https://play.example.lt:8443");
  const std::string a = server_origin("http://127.0.0.1:8787"), b = server_origin("http://127.0.0.1:8788");

  EXPECT_TRUE(record_release(state, a, {5, test::kStudioKey.key_id, "d5"}));
  EXPECT_FALSE(record_release(state, a, {4, test::kStudioKey.key_id, "d4"})) << "never lowered";
  EXPECT_TRUE(record_release(state, b, {2, test::kStudioKey.key_id, "e2"}));
  ASSERT_TRUE(store_release_state(dir.path(), state));
  EXPECT_EQ(test::list_files(dir.path()), std::vector<std::string>{"release_state.json"}) << "no temporary file left";
  ASSERT_TRUE(load_release_state(dir.path(), state));
  EXPECT_EQ(release_floor(state, a, studio).release, 5u);
  EXPECT_EQ(release_floor(state, a, studio).content_digests, std::vector<std::string>{"d5"});
  EXPECT_EQ(release_floor(state, b, studio).release, 2u);
  EXPECT_EQ(release_floor(state, server_origin("http://127.0.0.1:9"), studio).release, 0u);
  EXPECT_EQ(release_floor(state, a, other).release, 0u) << "a launcher trusting other keys counts apart";
  // The highest number over all servers, here the larger of 5 and 2.
  EXPECT_EQ(load_highest_release(dir.path()), 5u);
  EXPECT_EQ(nlohmann::json::parse(test::read_file(dir / "release_state.json"))["highest_release"], 5)
      << "an older launcher run again still reads a floor";

  // An older launcher's file: its number is a floor for every server until
  // the first one is seen, which then keeps it.
  test::write_file(dir / "release_state.json", "{\"highest_release\": 41}\n");
  ASSERT_TRUE(load_release_state(dir.path(), state));
  EXPECT_EQ(release_floor(state, a, studio).release, 41u);
  EXPECT_EQ(release_floor(state, b, other).release, 41u);
  EXPECT_TRUE(release_floor(state, a, studio).content_digests.empty());
  // Adopting ties the number 41 to server b. From then on b keeps that floor while a, which had it
  // a moment ago, starts from 0.
  EXPECT_TRUE(adopt_unplaced_records(state, b));
  EXPECT_EQ(release_floor(state, b, studio).release, 41u);
  EXPECT_EQ(release_floor(state, a, studio).release, 0u);

  // A failed load must also clear what the state held before, so no floor from an earlier file
  // lingers in it.
  for (const char* corrupt : {"{\"highest_release\": \"41\"}", "{\"highest_rel", "", "{\"servers\": [{\"origin\": 1}]}"}) {
    test::write_file(dir / "release_state.json", corrupt);
    EXPECT_FALSE(load_release_state(dir.path(), state)) << corrupt;
    EXPECT_TRUE(state.records.empty());
  }
}

TEST(TrustAnchor, BuiltFromPemFilesAndClosedWhenNoKeyReads) {
  const TrustAnchor built = test_built_trust_anchor();
  EXPECT_TRUE(built.required);
  ASSERT_EQ(built.keys.size(), 2u);
  EXPECT_EQ(built.keys[0].key_id, test::kStudioKey.key_id);
  EXPECT_EQ(built.keys[1].key_id, test::kOtherKey.key_id);

  // Keys that cannot be read leave signatures required: nothing is accepted.
  const TrustAnchor broken = trust_anchor_from_pems({"not a key"});
  // Required with an empty key list is the closed state: no signature can match. It differs from
  // an anchor built from no PEM texts at all, where signatures are not required, as the last check
  // shows.
  EXPECT_TRUE(broken.required);
  EXPECT_TRUE(broken.keys.empty());
  const std::string manifest =
      R"({"release": 1, "expires": ")" + format_rfc3339_utc(floor<seconds>(system_clock::now()) + days(3)) + R"("})";
  const std::string sig = test::sign_for_test(test::kStudioKey, manifest);
  SignedRelease release;
  // Both calls judge the same manifest and signature, so the anchor alone makes the difference.
  // The accepted one also fills in the release number and the id of the key that signed it.
  EXPECT_EQ(judge_release(broken, manifest, &sig, {}, system_clock::now(), release), ReleaseVerdict::bad_signature);
  EXPECT_EQ(judge_release(built, manifest, &sig, {}, system_clock::now(), release), ReleaseVerdict::accepted);
  EXPECT_EQ(release.release, 1u);
  EXPECT_EQ(release.key_id, test::kStudioKey.key_id);

  EXPECT_FALSE(trust_anchor_from_pems({}).required);
}

TEST(JudgeRelease, ReleaseNumberFloorAndExpiryBounds) {
  const TrustAnchor anchor = test::anchor_trusting(test::kStudioKey);
  // Cut to whole seconds, and so never later than the clock judge_release is given. An expiry at
  // exactly now plus kMaxValidity therefore stays within the bound however long the test has been
  // running.
  const sys_seconds now = floor<seconds>(system_clock::now());
  auto at = [&](seconds from_now) { return format_rfc3339_utc(now + from_now); };
  const std::string day = at(days(1));
  const std::string r3 = R"({"release": 3, "files": [], "expires": ")" + day + R"("})";
  // Differs from r3 only in its expiry, so it has the same content digest, whereas r3_other
  // changes "files" and gets a new one.
  const std::string r3_renewed = R"({"release": 3, "files": [], "expires": ")" + at(days(60)) + R"("})";
  const std::string r3_other = R"({"release": 3, "files": [1], "expires": ")" + day + R"("})";
  const std::string digest = release_content_digest(r3);
  struct Case {
    std::string manifest;
    ReleaseFloor floor;
    ReleaseVerdict verdict;
  };
  // A floor is a release number and the digests known for it. Release 3 fails below floor 4 and
  // passes above floor 2, whose digests are not compared. At floor 3 it passes if no digest is
  // known or its own is among them; otherwise the number was reused. A missing or textual release
  // number is reported as bad_signature, a missing or unparsable expiry as expired.
  const Case cases[] = {
      {R"({"expires": ")" + day + R"("})", {}, ReleaseVerdict::bad_signature},
      {R"({"release": "3", "expires": ")" + day + R"("})", {}, ReleaseVerdict::bad_signature},
      {R"({"release": 3})", {}, ReleaseVerdict::expired},
      {R"({"release": 3, "expires": "soon"})", {}, ReleaseVerdict::expired},
      {R"([1, 2])", {}, ReleaseVerdict::malformed},
      {r3, {}, ReleaseVerdict::accepted},
      {r3, {4, {}}, ReleaseVerdict::older_release},
      {r3, {3, {}}, ReleaseVerdict::accepted},
      {r3, {3, {digest}}, ReleaseVerdict::accepted},
      {r3_renewed, {3, {digest}}, ReleaseVerdict::accepted},
      {r3_other, {3, {digest}}, ReleaseVerdict::reused_release},
      {r3_other, {3, {"x", release_content_digest(r3_other)}}, ReleaseVerdict::accepted},
      {r3_other, {2, {digest}}, ReleaseVerdict::accepted},
      {R"({"release": 3, "expires": ")" + at(kMaxValidity) + R"("})", {}, ReleaseVerdict::accepted},
      {R"({"release": 3, "expires": ")" + at(kMaxValidity + hours(1)) + R"("})", {}, ReleaseVerdict::expiry_too_far},
      {R"({"release": 3, "expires": "9999-12-31T23:59:59Z"})", {}, ReleaseVerdict::expiry_too_far},
  };
  for (const Case& c : cases) {
    // Every manifest gets a genuine signature over its exact text, so each refusal in the table
    // comes from the content or the floor.
    const std::string sig = test::sign_for_test(test::kStudioKey, c.manifest);
    SignedRelease release;
    EXPECT_EQ(judge_release(anchor, c.manifest, &sig, c.floor, system_clock::now(), release), c.verdict)
        << c.manifest << " over " << c.floor.release;
  }
}

}  // namespace
}  // namespace varnholt
