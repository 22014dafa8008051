// The publishing tool's signed releases, and the demo server's signing, with
// the real backend as the launcher.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/launcher_backend.h"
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

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(client / "VarnholtClient.exe", "client v1");
    test::write_file(client / "game_bundle" / "index.html", "<html></html>");
    test::write_file(client / "data" / "žemė.pak", "map v1");
    test::write_file(key, test::kStudioKey.private_pem);
  }
  int publish(std::vector<std::string> extra, const std::string& base = "http://cdn.example/") {
    std::vector<std::string> args = {"--client", client.string(), "--base-url", base, "--out", site.string(),
                                     "--sign-key", key.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return test::run_and_wait(VARNHOLT_PUBLISH_TOOL, args, root.path());
  }
  std::string manifest_text() const { return test::read_file(site / "api" / "launcher" / "manifest.json"); }
  json manifest() const { return json::parse(manifest_text()); }
  std::string sig_text() const { return test::read_file(site / "api" / "launcher" / "manifest.json.sig"); }
  // The tree's signature is valid for its manifest; the release it names.
  ReleaseVerdict judge(uint64_t& release) const {
    const std::string sig = sig_text();
    return judge_release(test::anchor_trusting(test::kStudioKey), manifest_text(), &sig, 0, system_clock::now(),
                         release);
  }
  static seconds from_now(const std::string& rfc3339) {
    sys_seconds t;
    EXPECT_TRUE(parse_rfc3339(rfc3339, t)) << rfc3339;
    return t - floor<seconds>(system_clock::now());
  }

  test::TempDir root;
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
  std::string sig, key_id, raw;
  ASSERT_TRUE(tools::sign_release_text(private_pem, "text", sig, nullptr));
  ASSERT_TRUE(read_signature_file(sig, key_id, raw));
  EXPECT_EQ(key_id, pub.key_id);
  EXPECT_TRUE(verify_signature(pub, "text", raw));

  EXPECT_EQ(test::run_and_wait(VARNHOLT_PUBLISH_TOOL, {"--new-key", dir.string()}, root.path()), 1);
  EXPECT_EQ(test::read_file(dir / tools::kPrivateKeyFile), private_pem);
}

TEST_F(PublishTest, NumbersSignsAndDatesEachRelease) {
  uint64_t release = 0;
  ASSERT_EQ(publish({}), 0);
  EXPECT_EQ(manifest()["release"], 1);
  EXPECT_EQ(judge(release), ReleaseVerdict::accepted);
  EXPECT_NEAR(from_now(manifest()["expires"]).count(), (hours(24) * 30 / 1s), 120);

  ASSERT_EQ(publish({"--valid-days", "2"}), 0);
  EXPECT_EQ(manifest()["release"], 2);
  EXPECT_NEAR(from_now(manifest()["expires"]).count(), (hours(48) / 1s), 120);
  ASSERT_EQ(publish({"--release", "7"}), 0);
  EXPECT_EQ(judge(release), ReleaseVerdict::accepted);
  EXPECT_EQ(release, 7u);

  // Lower than the tree's release: launchers would refuse it, so nothing is written.
  const std::string before = manifest_text(), sig_before = sig_text();
  EXPECT_EQ(publish({"--release", "3"}), 1);
  for (const char* bad : {"--valid-days", "--release"}) EXPECT_EQ(publish({bad, "x"}), 2) << bad;
  EXPECT_EQ(manifest_text(), before);
  EXPECT_EQ(sig_text(), sig_before);
}

TEST_F(PublishTest, ClientFilesAreObjectsNamedByTheirDigestAndKeptAcrossReleases) {
  ASSERT_EQ(publish({}), 0);
  const std::string v1_sha = test::sha256_hex_of("map v1");
  const auto v1_object = site / "objects" / v1_sha.substr(0, 2) / v1_sha;
  EXPECT_EQ(test::read_file(v1_object), "map v1");
  bool seen = false;
  const json m = manifest();
  for (const auto& e : m["files"]) {
    EXPECT_EQ(e["url"], "http://cdn.example/objects/" + e["sha256"].get<std::string>().substr(0, 2) + "/" +
                            e["sha256"].get<std::string>());
    if (e["path"] == "data/žemė.pak") seen = true;
  }
  EXPECT_TRUE(seen) << "paths stay those of the player's disk";

  test::write_file(client / "data" / "žemė.pak", "map v2");
  ASSERT_EQ(publish({}), 0);
  const std::string v2_sha = test::sha256_hex_of("map v2");
  EXPECT_EQ(test::read_file(v1_object), "map v1") << "a player midway through release 1 still gets its files";
  EXPECT_EQ(test::read_file(site / "objects" / v2_sha.substr(0, 2) / v2_sha), "map v2");
  for (const auto& f : test::list_files(site)) EXPECT_EQ(f.find(".upload"), std::string::npos) << f;
}

TEST_F(PublishTest, ResignRenewsTheExpiryOfTheSameReleaseWithoutTouchingItsFiles) {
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
  renewed["expires"] = first["expires"];
  EXPECT_EQ(renewed, first) << "only the expiry changed";
  uint64_t release = 0;
  EXPECT_EQ(judge(release), ReleaseVerdict::accepted);
  EXPECT_EQ(release, 1u);
  std::map<std::string, std::string> after;
  for (const auto& f : test::list_files(site / "objects")) after[f] = test::read_file(site / "objects" / f);
  EXPECT_EQ(after, objects);

  EXPECT_EQ(test::run_and_wait(VARNHOLT_PUBLISH_TOOL,
                               {"--resign", "--out", (root / "empty").string(), "--sign-key", key.string()},
                               root.path()),
            1);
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
  EXPECT_EQ(load_highest_release(f.config_dir), 2u);

  // A mirror serving release 1's signed manifest again.
  test::write_file(site / "api" / "launcher" / "manifest.json", r1_manifest);
  test::write_file(site / "api" / "launcher" / "manifest.json.sig", r1_sig);
  launcher.run_update_cycle(false);
  EXPECT_EQ(launcher.get_snapshot().status_text, "Paruošta žaisti (atnaujinimas atmestas: senesnė laida)");
  EXPECT_EQ(test::read_file(f.base_dir / "data" / "žemė.pak"), "map v2");
}

// A large archive gets a chunk index stored as an object like the files; a
// launcher holding release 1's copy then fetches only the changed chunks of
// release 2 from a plain static server.
TEST_F(PublishTest, ALargeFileGetsAChunkIndexObjectAndComesByChunksFromAStaticTree) {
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
  launcher.trust = test::anchor_trusting(test::kStudioKey);
  launcher.run_update_cycle(false);
  EXPECT_EQ(launcher.get_snapshot().status_text, "Paruošta žaisti · Engine v688");
  EXPECT_EQ(load_highest_release(f.config_dir), 4u);
}

}  // namespace
}  // namespace varnholt
