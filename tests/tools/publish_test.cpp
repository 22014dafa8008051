// The publishing tool's signed releases, and the demo server's signing, with
// the real backend as the launcher.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/launcher_backend.h"
#include "core/update/manifest.h"
#include "core/update/release_state.h"
#include "demo_server/demo_server.h"
#include "net/http_client.h"
#include "signing/release_signing.h"
#include "support/helpers.h"
#include "support/nginx_posix.h"
#include "support/release_keys.h"

namespace varnholt {
namespace {

using nlohmann::json;
using namespace std::chrono;

// Runs the publishing tool as a separate process on folders inside root and judges it by its exit
// code and the tree it leaves. The tests expect 0 for success, 1 when the tool refuses the work
// and 2 for an argument value it cannot use. The tool also keeps a record named after the key file
// with .signed.json added; it outlives changes to the tree, so tests that need a first release
// again delete both.
class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(client / "VarnholtClient.exe", "client v1");
    test::write_file(client / "game_bundle" / "index.html", "<html></html>");
    test::write_file(client / "data" / "žemė.pak", "map v1");
    test::write_file(key, test::kStudioKey.private_pem);
  }
  // The default base URL is only written into the manifest; tests using it read the tree from
  // disk. Tests with a launcher pass the address of a running nginx instead.
  int publish(std::vector<std::string> extra, const std::string& base = "http://cdn.example/") {
    std::vector<std::string> args = {"--client", client.string(), "--base-url", base, "--out", site.string(),
                                     "--sign-key", key.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return test::run_and_wait(VARNHOLT_PUBLISH_TOOL, args, root.path());
  }
  // A run's error output, for the messages a refusal gives.
  std::string publish_errors(const std::vector<std::string>& extra, int& code) {
    // Goes through the shell to redirect standard error into a file. Arguments are wrapped in
    // single quotes without escaping, so none of them may contain one.
    std::string command = std::string("'") + VARNHOLT_PUBLISH_TOOL + "'";
    std::vector<std::string> args = {"--client", client.string(), "--base-url", "http://cdn.example/", "--out",
                                     site.string(), "--sign-key", key.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    for (const std::string& a : args) command += " '" + a + "'";
    const auto errors = root / "publish.err";
    const int status = std::system((command + " 2>'" + errors.string() + "'").c_str());
    // -1 stands for a run that did not exit normally, which cannot be mistaken for one of the
    // tool's own codes.
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return test::read_file(errors);
  }
  std::string manifest_text() const { return test::read_file(site / "api" / "launcher" / "manifest.json"); }
  json manifest() const { return json::parse(manifest_text()); }
  std::string sig_text() const { return test::read_file(site / "api" / "launcher" / "manifest.json.sig"); }
  // The tree's signature is valid for its manifest; the release it names.
  ReleaseVerdict judge(uint64_t& release) const {
    // Reads the manifest and its signature from disk on each call, so it judges the tree as it is
    // now, including edits a test has just made.
    const std::string sig = sig_text();
    SignedRelease out;
    const ReleaseVerdict v =
        judge_release(test::anchor_trusting(test::kStudioKey), manifest_text(), &sig, {}, system_clock::now(), out);
    release = out.release;
    return v;
  }
  // Takes no client folder: renewal works on the tree that is already there.
  int resign(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--resign", "--out", site.string(), "--sign-key", key.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return test::run_and_wait(VARNHOLT_PUBLISH_TOOL, args, root.path());
  }
  // Where the tool stores content: objects, then the first two hex digits of the SHA-256, then the
  // whole digest. A digest starting with ab12 lies under objects/ab/.
  std::filesystem::path object(const std::string& content) const {
    const std::string sha = test::sha256_hex_of(content);
    return site / "objects" / sha.substr(0, 2) / sha;
  }
  // Seconds from now until the given time, negative once it has passed. Callers allow 120 seconds
  // of difference for the time the tool takes to run.
  static seconds from_now(const std::string& rfc3339) {
    sys_seconds t;
    EXPECT_TRUE(parse_rfc3339(rfc3339, t)) << rfc3339;
    return t - floor<seconds>(system_clock::now());
  }

  test::TempDir root;
  // Built from root, which must therefore stay declared before them: members are initialised in
  // the order of their declaration.
  const std::filesystem::path client = root / "client", site = root / "site", key = root / "release_key.pem";
};

TEST_F(PublishTest, NewKeyWritesAPrivateKeyOnlyTheOwnerReadsAndNeverReplacesIt) {
  const auto dir = root / "keys";
  ASSERT_EQ(test::run_and_wait(VARNHOLT_PUBLISH_TOOL, {"--new-key", dir.string()}, root.path()), 0);
  struct stat st {};
  ASSERT_EQ(stat((dir / tools::kPrivateKeyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  PublicKey pub;
  EXPECT_TRUE(parse_public_key_pem(test::read_file(dir / tools::kPublicKeyFile), pub));
  const std::string private_pem = test::read_file(dir / tools::kPrivateKeyFile);
  // Signs with the new private key and checks with the new public one, which shows that the two
  // files are a pair. The signature file also carries the key's id, and that must be the public
  // key's.
  std::string sig, key_id, raw;
  ASSERT_TRUE(tools::sign_release_text(private_pem, "text", sig, nullptr));
  ASSERT_TRUE(read_signature_file(sig, key_id, raw));
  EXPECT_EQ(key_id, pub.key_id);
  EXPECT_TRUE(verify_signature(pub, "text", raw));

  // A second run into the same folder fails and leaves the private key byte for byte as it was;
  // replacing it would cut off launchers that trust the old one.
  EXPECT_EQ(test::run_and_wait(VARNHOLT_PUBLISH_TOOL, {"--new-key", dir.string()}, root.path()), 1);
  EXPECT_EQ(test::read_file(dir / tools::kPrivateKeyFile), private_pem);
}

TEST_F(PublishTest, NumbersSignsAndDatesEachRelease) {
  uint64_t release = 0;
  ASSERT_EQ(publish({}), 0);
  EXPECT_EQ(manifest()["release"], 1);
  EXPECT_EQ(judge(release), ReleaseVerdict::accepted);
  // Without --valid-days a release lasts 30 days, 2592000 seconds. Dividing a duration by 1s gives
  // a plain number for the comparison.
  EXPECT_NEAR(from_now(manifest()["expires"]).count(), (hours(24) * 30 / 1s), 120);

  ASSERT_EQ(publish({"--valid-days", "2"}), 0);
  EXPECT_EQ(manifest()["release"], 2);
  EXPECT_NEAR(from_now(manifest()["expires"]).count(), (hours(48) / 1s), 120);
  // Numbers may skip ahead: 7 follows 2. They may not stand still or go back, as the refusals
  // below show for 7 and 3.
  ASSERT_EQ(publish({"--release", "7"}), 0);
  EXPECT_EQ(judge(release), ReleaseVerdict::accepted);
  EXPECT_EQ(release, 7u);

  // Not above the tree's release: launchers would refuse it, or take other
  // content for a release they have, so nothing is written.
  const std::string before = manifest_text(), sig_before = sig_text();
  // The client is changed first, so a refused run that wrote its manifest anyway would show up as
  // a difference from before.
  test::write_file(client / "data" / "žemė.pak", "map v1, other content");
  EXPECT_EQ(publish({"--release", "3"}), 1);
  EXPECT_EQ(publish({"--release", "7"}), 1);
  for (const char* bad : {"x", "0"}) EXPECT_EQ(publish({"--release", bad}), 2) << bad;
  // Accepted lifetimes run from 1 to 90 days: 0 and 91 fail here, while 90 is used further down
  // and 1 in the renewal test.
  for (const char* bad : {"x", "0", "91", "3650"}) EXPECT_EQ(publish({"--valid-days", bad}), 2) << bad;
  EXPECT_EQ(manifest_text(), before);
  EXPECT_EQ(sig_text(), sig_before);

  // The tree put back to an older signed release by someone without the key:
  // the next number still follows the last one this key signed.
  ASSERT_EQ(publish({"--release", "8"}), 0);
  test::write_file(site / "api" / "launcher" / "manifest.json", before);
  test::write_file(site / "api" / "launcher" / "manifest.json.sig", sig_before);
  // The tree says 7 again but the record beside the key says 8, so the next release is 9. Counting
  // from the tree alone would give number 8 to a second, different release.
  ASSERT_EQ(publish({"--valid-days", "90"}), 0);
  EXPECT_EQ(manifest()["release"], 9);
  EXPECT_NEAR(from_now(manifest()["expires"]).count(), (hours(24) * 90 / 1s), 120);

  // A tree at the last number there is gets no next release.
  std::filesystem::remove(key.string() + ".signed.json");
  json last = manifest();
  last["release"] = UINT64_MAX;
  test::write_file(site / "api" / "launcher" / "manifest.json", last.dump(2));
  const std::string at_last = manifest_text();
  int code = 0;
  EXPECT_NE(publish_errors({}, code).find("release 18446744073709551615 is the last number"), std::string::npos);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(manifest_text(), at_last);
}

// Whoever can write the tree may plant objects under the names publish uses:
// an object is kept only when its bytes are those of its name.
// Mirrors go into the signed manifest as a launcher reads them; a bad
// --mirror is refused before anything is written.
TEST_F(PublishTest, MirrorsAreListedInTheSignedManifest) {
  ASSERT_EQ(publish({}), 0);
  EXPECT_FALSE(manifest().contains("mirrors")) << "none named: none listed";
  // The first mirror has neither a closing slash nor a weight and gets both, the weight being 1;
  // the second gives its weight after a comma.
  ASSERT_EQ(publish({"--mirror", "http://m1.example/tree", "--mirror", "https://m2.example/,3"}), 0);
  EXPECT_EQ(manifest()["mirrors"], json::parse(R"([{"url": "http://m1.example/tree/", "weight": 1},
                                                    {"url": "https://m2.example/", "weight": 3}])"));
  uint64_t release = 0;
  EXPECT_EQ(judge(release), ReleaseVerdict::accepted);
  Manifest read;
  ASSERT_TRUE(read_manifest(manifest_text(), read));
  ASSERT_EQ(read.mirrors.size(), 2u);
  EXPECT_EQ(read.mirrors[1].url, "https://m2.example/");
  EXPECT_EQ(read.mirrors[1].weight, 3u);
  // The signature covers them: a mirror put in afterwards is refused.
  std::string text = manifest_text();
  const size_t at = text.find("m1.example");
  ASSERT_NE(at, std::string::npos);
  // Two letters replace two, so the text stays valid JSON of the same length and only the
  // signature can tell the difference.
  text.replace(at, 2, "ev");
  test::write_file(site / "api" / "launcher" / "manifest.json", text);
  EXPECT_NE(judge(release), ReleaseVerdict::accepted);

  // The altered manifest is still in place, and it serves as the mark that a refused run writes
  // nothing.
  const std::string before = manifest_text();
  // In turn: a scheme that is not HTTP, a weight below and one above the accepted range, a missing
  // host and a missing scheme. The message must name the option at fault.
  for (const char* bad : {"ftp://m.example/", "http://m.example/,0", "http://m.example/,1001", "http://", "m.example"}) {
    SCOPED_TRACE(bad);
    int code = 0;
    const std::string errors = publish_errors({"--mirror", bad}, code);
    EXPECT_EQ(code, 2);
    EXPECT_NE(errors.find("--mirror"), std::string::npos) << errors;
    EXPECT_EQ(manifest_text(), before);
  }
}

TEST_F(PublishTest, APlantedObjectIsReplacedByTheRealOne) {
  // The same bytes as the client's map file, so a check that reads through the link would find the
  // digest correct.
  test::write_file(root / "elsewhere", "map v1");
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> plant;
  };
  const Case cases[] = {
      {"junk bytes", [](const std::filesystem::path& p) { test::write_file(p, "planted junk"); }},
      {"the right bytes behind a link",
       [&](const std::filesystem::path& p) {
         std::filesystem::create_directories(p.parent_path());
         std::filesystem::create_symlink(root / "elsewhere", p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both the tree and the record beside the key go, so each case publishes a first release into
    // a tree that holds nothing but the planted object.
    std::filesystem::remove_all(site);
    std::filesystem::remove(key.string() + ".signed.json");
    c.plant(object("map v1"));
    ASSERT_EQ(publish({}), 0);
    // symlink_status looks at the entry itself. Checking the path directly would follow a link and
    // accept it, as its target is a regular file.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(object("map v1"))));
    EXPECT_EQ(test::read_file(object("map v1")), "map v1");
  }
}

TEST_F(PublishTest, ClientFilesAreObjectsNamedByTheirDigestAndKeptAcrossReleases) {
  ASSERT_EQ(publish({}), 0);
  const std::string v1_sha = test::sha256_hex_of("map v1");
  const auto v1_object = site / "objects" / v1_sha.substr(0, 2) / v1_sha;
  EXPECT_EQ(test::read_file(v1_object), "map v1");
  bool seen = false;
  const json m = manifest();
  for (const auto& e : m["files"]) {
    // Each URL is made from the entry's own digest, so it changes with the content and not with
    // the file's name. The path field keeps the name the player sees.
    EXPECT_EQ(e["url"], "http://cdn.example/objects/" + e["sha256"].get<std::string>().substr(0, 2) + "/" +
                            e["sha256"].get<std::string>());
    if (e["path"] == "data/žemė.pak") seen = true;
  }
  EXPECT_TRUE(seen) << "paths stay those of the player's disk";

  test::write_file(client / "data" / "žemė.pak", "map v2");
  ASSERT_EQ(publish({}), 0);
  const std::string v2_sha = test::sha256_hex_of("map v2");
  // Objects of earlier releases stay in the tree, since a manifest fetched before the new release
  // still points at them.
  EXPECT_EQ(test::read_file(v1_object), "map v1") << "a player midway through release 1 still gets its files";
  EXPECT_EQ(test::read_file(site / "objects" / v2_sha.substr(0, 2) / v2_sha), "map v2");
  // No name with .upload in it may remain in the tree after a finished run.
  for (const auto& f : test::list_files(site)) EXPECT_EQ(f.find(".upload"), std::string::npos) << f;
}

TEST_F(PublishTest, ResignRenewsTheExpiryOfTheSameReleaseWithoutTouchingItsFiles) {
  // One day of validity at first, so that the renewal to 60 days below is plain to see.
  ASSERT_EQ(publish({"--valid-days", "1"}), 0);
  const json first = manifest();
  std::map<std::string, std::string> objects;
  for (const auto& f : test::list_files(site / "objects")) objects[f] = test::read_file(site / "objects" / f);

  ASSERT_EQ(test::run_and_wait(VARNHOLT_PUBLISH_TOOL,
                               {"--resign", "--out", site.string(), "--sign-key", key.string(), "--valid-days", "60"},
                               root.path()),
            0);
  json renewed = manifest();
  EXPECT_NEAR(from_now(renewed["expires"]).count(), (hours(24) * 60 / 1s), 120);
  // Puts the old expiry back into the renewed copy; if the two documents are then equal, no other
  // field has changed.
  renewed["expires"] = first["expires"];
  EXPECT_EQ(renewed, first) << "only the expiry changed";
  uint64_t release = 0;
  EXPECT_EQ(judge(release), ReleaseVerdict::accepted);
  EXPECT_EQ(release, 1u);
  std::map<std::string, std::string> after;
  for (const auto& f : test::list_files(site / "objects")) after[f] = test::read_file(site / "objects" / f);
  EXPECT_EQ(after, objects);

  // A folder without a release gives nothing to renew, which is a refusal. The 91 days after it
  // are a bad value, the same limit as when publishing.
  EXPECT_EQ(test::run_and_wait(VARNHOLT_PUBLISH_TOOL,
                               {"--resign", "--out", (root / "empty").string(), "--sign-key", key.string()},
                               root.path()),
            1);
  EXPECT_EQ(resign({"--valid-days", "91"}), 2);
}

// Renewal is not signing: whoever can write only the served tree edits its
// manifest (the client entry pointed at their own file, the release raised),
// and the studio's scheduled renewal must refuse to sign it, so a launcher
// with the key refuses it too.
TEST_F(PublishTest, RenewalRefusesATreeChangedWithoutTheKey) {
  // Makes the site folder exist before nginx starts. Publishing has to wait, because the
  // manifest's URLs need the address nginx gets.
  test::write_file(site / "index.html", "");
  test::NginxSite nginx(root / "nginx", site);
  ASSERT_TRUE(nginx.up()) << nginx.error_log();
  ASSERT_EQ(publish({}, nginx.base()), 0);
  const std::string r1_manifest = manifest_text(), r1_sig = sig_text();
  BackendFolders f = test::folders_in(root / "player");
  LauncherBackend launcher(nginx.base(), f, false);
  // Set before the first cycle, so that the first install is already checked against the key.
  launcher.trust = test::anchor_trusting(test::kStudioKey);
  launcher.run_update_cycle(false);
  ASSERT_EQ(launcher.get_snapshot().status_text, "Paruošta žaisti · Engine v687");

  // The attacker's edit: their client as an object, the entry pointing at it.
  const std::string evil = "EVIL CLIENT";
  // The object, its digest, size and URL all agree with one another, and the release number is
  // higher than the installed one. Only the signature does not match, so it must be what stops
  // both the renewal and the launcher.
  test::write_file(object(evil), evil);
  json tampered = manifest();
  for (json& e : tampered["files"]) {
    if (e["path"] != "VarnholtClient.exe") continue;
    e["sha256"] = test::sha256_hex_of(evil);
    e["size"] = evil.size();
    e["url"] = nginx.base() + "/objects/" + test::sha256_hex_of(evil).substr(0, 2) + "/" + test::sha256_hex_of(evil);
  }
  tampered["release"] = 2;
  const std::string tampered_text = tampered.dump(2);
  test::write_file(site / "api" / "launcher" / "manifest.json", tampered_text);
  EXPECT_EQ(resign(), 1);
  EXPECT_EQ(manifest_text(), tampered_text) << "nothing renewed";
  EXPECT_EQ(sig_text(), r1_sig);
  launcher.run_update_cycle(false);
  // The launcher stays ready to play with what it has installed and gives an invalid signature as
  // the reason for rejecting the update.
  EXPECT_EQ(launcher.get_snapshot().status_text, "Paruošta žaisti (atnaujinimas atmestas: netinkamas parašas)");
  EXPECT_EQ(test::read_file(f.base_dir / "VarnholtClient.exe"), "client v1");

  // The release last signed, its signature file not this key's.
  test::write_file(site / "api" / "launcher" / "manifest.json", r1_manifest);
  // The signature is genuine but made with another key, so validity alone is not enough: it has to
  // come from the key used for the renewal.
  test::write_file(site / "api" / "launcher" / "manifest.json.sig", test::sign_for_test(test::kOtherKey, r1_manifest));
  EXPECT_EQ(resign(), 1);
  EXPECT_EQ(manifest_text(), r1_manifest);

  // A release this key signed, but not the last one: put back, it is still
  // not renewed, and without the record beside the key nothing is.
  test::write_file(client / "data" / "žemė.pak", "map v2");
  test::write_file(site / "api" / "launcher" / "manifest.json", r1_manifest);
  ASSERT_EQ(publish({}, nginx.base()), 0);
  const std::string r2_manifest = manifest_text(), r2_sig = sig_text();
  // Release 1 returns with its own valid signature. It is refused because the record beside the
  // key already names release 2, and renewing it would give an outdated release a new lifetime.
  test::write_file(site / "api" / "launcher" / "manifest.json", r1_manifest);
  test::write_file(site / "api" / "launcher" / "manifest.json.sig", r1_sig);
  EXPECT_EQ(resign(), 1);
  EXPECT_EQ(manifest_text(), r1_manifest);
  // The record is set aside and release 2 put back untouched. Renewal fails without the record and
  // succeeds once it returns, so the record is what the tool compares the tree with.
  const std::string record = test::read_file(key.string() + ".signed.json");
  std::filesystem::remove(key.string() + ".signed.json");
  test::write_file(site / "api" / "launcher" / "manifest.json", r2_manifest);
  test::write_file(site / "api" / "launcher" / "manifest.json.sig", r2_sig);
  EXPECT_EQ(resign(), 1);
  test::write_file(key.string() + ".signed.json", record);
  EXPECT_EQ(resign(), 0) << "the release last signed, untouched, is renewed";
  launcher.run_update_cycle(false);
  EXPECT_EQ(launcher.get_snapshot().status_text, "Paruošta žaisti · Engine v687");
  EXPECT_EQ(test::read_file(f.base_dir / "data" / "žemė.pak"), "map v2");
}

TEST_F(PublishTest, ALauncherWithTheKeyUpdatesFromNginxAndRefusesAnOldManifestServedAgain) {
  // Published for the address nginx gets, which is known once it runs.
  test::write_file(site / "index.html", "");
  test::NginxSite nginx(root / "nginx", site);
  ASSERT_TRUE(nginx.up()) << nginx.error_log();
  ASSERT_EQ(publish({}, nginx.base()), 0);
  const std::string r1_manifest = manifest_text(), r1_sig = sig_text();

  BackendFolders f = test::folders_in(root / "player");
  LauncherBackend launcher(nginx.base(), f, false);
  launcher.trust = test::anchor_trusting(test::kStudioKey);
  launcher.run_update_cycle(false);
  EXPECT_EQ(launcher.get_snapshot().status_text, "Paruošta žaisti · Engine v687");
  EXPECT_EQ(test::read_file(f.base_dir / "data" / "žemė.pak"), "map v1");

  test::write_file(client / "data" / "žemė.pak", "map v2");
  ASSERT_EQ(publish({}, nginx.base()), 0);
  launcher.run_update_cycle(false);
  EXPECT_EQ(launcher.get_snapshot().status_text, "Paruošta žaisti · Engine v687");
  EXPECT_EQ(test::read_file(f.base_dir / "data" / "žemė.pak"), "map v2");
  // The launcher stores the highest release it has accepted in its config folder. That stored 2 is
  // what lets it reject release 1 below, whose signature is still valid.
  EXPECT_EQ(load_highest_release(f.config_dir), 2u);

  // A mirror serving release 1's signed manifest again.
  test::write_file(site / "api" / "launcher" / "manifest.json", r1_manifest);
  test::write_file(site / "api" / "launcher" / "manifest.json.sig", r1_sig);
  launcher.run_update_cycle(false);
  EXPECT_EQ(launcher.get_snapshot().status_text, "Paruošta žaisti (atnaujinimas atmestas: senesnė laida)");
  // Rejecting the older release must leave the files of release 2 installed.
  EXPECT_EQ(test::read_file(f.base_dir / "data" / "žemė.pak"), "map v2");
}

// A large archive gets a chunk index stored as an object like the files; a
// launcher holding release 1's copy then fetches only the changed chunks of
// release 2 from a plain static server.
TEST_F(PublishTest, ALargeFileGetsAChunkIndexObjectAndComesByChunksFromAStaticTree) {
  // 6 MiB of repeatable pseudo-random bytes, enough for the file to get a chunk index, while the
  // small files from SetUp get none.
  std::string archive(6 << 20, '\0');
  uint32_t x = 2024;
  for (auto& c : archive) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  test::write_file(client / "data" / "world.pak", archive);
  test::write_file(site / "index.html", "");
  test::NginxSite nginx(root / "nginx", site);
  ASSERT_TRUE(nginx.up()) << nginx.error_log();
  ASSERT_EQ(publish({}, nginx.base()), 0);

  // Only the large file names an index, and the index is the object of its own digest.
  std::string first_index_url;
  const json first = manifest();
  for (const auto& e : first["files"]) {
    if (!e.contains("chunks_url")) continue;
    EXPECT_EQ(e["path"], "data/world.pak");
    first_index_url = e["chunks_url"];
  }
  ASSERT_FALSE(first_index_url.empty());
  // The last part of the URL is the digest of the index. From it the test derives the object's
  // path and checks that the stored bytes really have that digest.
  const std::string index_sha = first_index_url.substr(first_index_url.rfind('/') + 1);
  const auto index_object = site / "objects" / index_sha.substr(0, 2) / index_sha;
  EXPECT_EQ(first_index_url, nginx.base() + "/objects/" + index_sha.substr(0, 2) + "/" + index_sha);
  EXPECT_EQ(test::sha256_hex_of(test::read_file(index_object)), index_sha);
  // The signed manifest names the index's digest and size too.
  for (const auto& e : first["files"]) {
    if (!e.contains("chunks_url")) continue;
    EXPECT_EQ(e.value("chunks_sha256", ""), index_sha);
    EXPECT_EQ(e.value("chunks_size", uint64_t{0}), test::read_file(index_object).size());
  }

  BackendFolders f = test::folders_in(root / "player");
  LauncherBackend launcher(nginx.base(), f, false);
  launcher.trust = test::anchor_trusting(test::kStudioKey);
  launcher.run_update_cycle(false);
  ASSERT_EQ(launcher.get_snapshot().status_text, "Paruošta žaisti · Engine v687");

  // The 20 inserted bytes move everything behind them, and the byte at 5242880 changes as well.
  // Moved chunks must be found again in the installed copy for the fetched amount to stay below a
  // quarter of the archive.
  archive.insert(500, "a patch at the start");
  archive[5 << 20] ^= 0x5a;
  test::write_file(client / "data" / "world.pak", archive);
  ASSERT_EQ(publish({}, nginx.base()), 0);
  launcher.run_update_cycle(false);
  const LauncherSnapshot s = launcher.get_snapshot();
  EXPECT_EQ(s.status_text, "Paruošta žaisti · Engine v687");
  EXPECT_TRUE(test::read_file(f.base_dir / "data" / "world.pak") == archive);
  EXPECT_GT(s.bytes_done, 0u);
  EXPECT_LT(s.bytes_done, archive.size() / 4) << "only the changed chunks came over the network";
  EXPECT_TRUE(std::filesystem::is_regular_file(index_object)) << "release 1's index stays for its players";
}

TEST(DemoServerSigning, ALauncherWithTheDemoKeyUpdatesFromTheDemoServer) {
  test::TempDir root;
  const auto content = root / "content";
  test::write_file(content / "client" / "VarnholtClient.exe", "demo client");
  test::write_file(content / "client" / "game_bundle" / "index.html", "<html></html>");
  // Sets the version and the release number the demo server puts into its manifest. Both are
  // checked at the end: 688 in the status text and 4 as the highest release the launcher has
  // stored.
  test::write_file(content / "release.json", R"({"asset_version": "688", "release": 4})");
  test::write_file(root / "key.pem", test::kStudioKey.private_pem);
  tools::DemoServerOptions o;
  o.content = content;
  o.pbkdf2_iterations = 1000;
  o.sign_key = root / "key.pem";
  tools::DemoServer server(o);
  std::string err;
  ASSERT_TRUE(server.start(&err)) << err;

  BackendFolders f = test::folders_in(root / "player");
  LauncherBackend launcher(server.base_url(), f, false);
  // With the anchor set, the launcher accepts the manifest only if the server signed it with the
  // matching private key given in sign_key.
  launcher.trust = test::anchor_trusting(test::kStudioKey);
  launcher.run_update_cycle(false);
  EXPECT_EQ(launcher.get_snapshot().status_text, "Paruošta žaisti · Engine v688");
  EXPECT_EQ(load_highest_release(f.config_dir), 4u);
}

}  // namespace
}  // namespace varnholt
