/*
 * Runs update cycles of LauncherBackend, most against a local test server, and checks the status
 * and fault texts left in the snapshot. FaultCase holds what a case needs: offer puts up a
 * manifest and the file it names, then run builds a backend on that server and returns its
 * snapshot. Some tests add a fault of the disk: a small volume, a read-only one, or a file held
 * open. Where the system cannot produce such a fault, the test is skipped.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/launcher_backend.h"
#include "support/disk_faults.h"
#include "support/helpers.h"
#include "support/test_server.h"

namespace varnholt {
namespace {

const char* const kFailedStatus = "Klaida siunčiant kai kuriuos failus. Spauskite Atnaujinti / Taisyti.";

// One file, data/world.pak, offered with the digest of `declared` and served
// as `served` (absent: 404), into a launcher folder at `base_dir`.
struct FaultCase {
  test::TempDir root;
  BackendFolders folders;
  test::TestServer server;

  // The manifest takes its size and digest from `declared`, while the transfer brings `served`, so
  // the two can be made to disagree. The handler keeps `this`, so the FaultCase must stay in place
  // while its server runs.
  void offer(const std::string& declared, const std::optional<std::string>& served, int drops = 0) {
    // Made when asked: the server's address is known once it listens.
    server.get("/api/launcher/manifest.json", [this, declared](const httplib::Request&, httplib::Response& res) {
      const nlohmann::json manifest = {
          {"asset_version", "700"},
          {"files",
           {{{"path", "data/world.pak"},
             {"url", server.url("/files/world.pak")},
             {"size", declared.size()},
             {"sha256", test::sha256_hex_of(declared)}}}}};
      res.set_content(manifest.dump(), "application/json");
    });
    if (served) {
      test::ServedFile file;
      file.content = *served;
      file.drops = drops;
      file.drop_after = served->size() / 2;
      server.serve_file("/files/world.pak", file);
    }
  }
  LauncherSnapshot run(const std::filesystem::path& base_dir = {}) {
    folders = test::folders_in(root.path());
    if (!base_dir.empty()) folders.base_dir = base_dir;
    LauncherBackend backend(server.base(), folders, false);
    // With the list of pauses empty, the case that drops the connection once counts on that first
    // drop ending the download.
    backend.download_retry_pauses = {};
    backend.run_update_cycle(false);
    return backend.get_snapshot();
  }
};

// Faults of the server and the network: the status stays the one every
// reader knows, the reason beside it names the fault.
TEST(FaultTexts, ServerAndNetworkFaultsHaveTheirOwnReason) {
  const std::string good(200000, 'g');
  struct Case {
    std::optional<std::string> served;
    int drops;
    std::string reason;
  };
  // The wrong content has the declared length of 200,000 bytes, so the digest alone gives it away.
  const Case cases[] = {
      {std::nullopt, 0, "Serveris grąžino klaidą (HTTP 404)."},
      {std::string(200000, 'x'), 0, "Atsiųstas failas neatitinka manifest.json: data/world.pak"},
      {good, 1, "Ryšys nutrūko."},
  };
  for (const Case& c : cases) {
    FaultCase f;
    f.offer(good, c.served, c.drops);
    const LauncherSnapshot s = f.run();
    EXPECT_EQ(s.update_state, UpdateState::failed) << c.reason;
    EXPECT_EQ(s.status_text, kFailedStatus);
    EXPECT_EQ(s.fault_text, c.reason);
  }
  // A manifest the server refuses to give, and a server that is gone.
  FaultCase f;
  LauncherBackend gone("http://127.0.0.1:1", test::folders_in(f.root.path()), false);
  gone.run_update_cycle(false);
  EXPECT_EQ(gone.get_snapshot().fault_text, "Ryšys nutrūko.");
  // The extra path segment leads to an address the server has no handler for, which gives the 404.
  LauncherBackend refused(f.server.base() + "/nothing", test::folders_in(f.root.path()), false);
  refused.run_update_cycle(false);
  EXPECT_EQ(refused.get_snapshot().fault_text, "Serveris grąžino klaidą (HTTP 404).");
}

// Too little room is its own outcome before any transfer, with the figures.
TEST(FaultTexts, NotEnoughSpaceIsTheOutcomeBeforeAnyTransfer) {
  FaultCase f;
  test::SmallVolume volume;
  const std::filesystem::path base = f.root.path() / "small";
  if (!volume.mount(base, 2 * 1048576)) GTEST_SKIP() << "no small volume can be mounted here";
  // One byte over 6 MiB makes the need read 7 MB, because the figure is rounded up.
  f.offer(std::string(6 * 1048576 + 1, 'b'), std::string(6 * 1048576 + 1, 'b'));
  const LauncherSnapshot s = f.run(base);
  EXPECT_EQ(s.update_state, UpdateState::failed);
  EXPECT_EQ(s.status_text, "Nepakanka vietos diske: reikia 7 MB, laisva 2 MB.");
  EXPECT_EQ(f.server.requests_to("/files/").size(), 0u);
}

// Declared sizes that add up past 2^64 hold at the largest value instead of
// wrapping to a small need (and a small byte total).
TEST(FaultTexts, SizesNearTheLimitNeverWrap) {
  test::TempDir root;
  test::TestServer server;
  server.get("/api/launcher/manifest.json", [&](const httplib::Request&, httplib::Response& res) {
    nlohmann::json files = nlohmann::json::array();
    // The sizes are 2^64 - 3 and 5, whose sum would wrap to 2. Held at 2^64 - 1 and rounded up,
    // the need is 2^44 = 17592186044416 MB.
    for (uint64_t size : {UINT64_MAX - 2, uint64_t{5}}) {
      // The remainders are 6 and 5, so the two entries get different paths and both count towards
      // the need.
      files.push_back({{"path", "data/f" + std::to_string(size % 7)},
                       {"url", server.url("/files/x")},
                       {"size", size},
                       {"sha256", std::string(64, 'a')}});
    }
    res.set_content(nlohmann::json{{"asset_version", "700"}, {"files", files}}.dump(), "application/json");
  });
  LauncherBackend backend(server.base(), test::folders_in(root.path()), false);
  backend.run_update_cycle(false);
  const LauncherSnapshot s = backend.get_snapshot();
  // The free space depends on the machine, so the text is compared only up to that figure; rfind
  // at position 0 tests the beginning.
  EXPECT_EQ(s.status_text.rfind("Nepakanka vietos diske: reikia 17592186044416 MB, laisva ", 0), 0u) << s.status_text;
  EXPECT_EQ(server.requests_to("/files/").size(), 0u);
}

TEST(FaultTexts, ReadOnlyGameFolder) {
  FaultCase f;
  test::SmallVolume volume;
  const std::filesystem::path base = f.root.path() / "small";
  if (!volume.mount(base, 16 * 1048576)) GTEST_SKIP() << "no small volume can be mounted here";
  // The old file has to be there before the volume turns read-only. At 16 MiB the volume has room
  // for the 2 MiB download, so space is not what fails.
  test::write_file(base / "data" / "world.pak", "old");
  if (!volume.make_read_only()) GTEST_SKIP() << "the volume cannot be made read-only";
  const std::string content(2 * 1048576, 'w');
  f.offer(content, content);
  const LauncherSnapshot s = f.run(base);
  EXPECT_EQ(s.status_text, kFailedStatus);
  EXPECT_EQ(s.fault_text, "Žaidimo aplanke negalima rašyti.");
}

TEST(FaultTexts, FileHeldOpenByAnotherProgram) {
  FaultCase f;
  // run fills in the folders again from the same root, so the file placed and held here is the one
  // the update wants to replace.
  f.folders = test::folders_in(f.root.path());
  const std::filesystem::path old = f.folders.base_dir / "data" / "world.pak";
  test::write_file(old, "old");
  test::ExclusiveHold hold;
  if (!hold.hold(old)) GTEST_SKIP() << "files cannot be held open without sharing here";
  const std::string content(300000, 'n');
  f.offer(content, content);
  const LauncherSnapshot s = f.run();
  EXPECT_EQ(s.status_text, kFailedStatus);
  EXPECT_EQ(s.fault_text, "Failas naudojamas kitos programos: data/world.pak");
}

}  // namespace
}  // namespace varnholt
