/*
 * Runs whole update cycles of LauncherBackend against a local HTTP server and temporary folders,
 * then compares three things: the published snapshot, the files on disk and the requests the
 * server received. The fixture's handlers answer from a manifest string and a map of bodies, so a
 * test first offers files, then runs a cycle, then looks at the result. To observe a cycle midway,
 * a test runs it on a second thread, holds the file handlers, waits for a snapshot or a number of
 * open requests, and releases the server before joining. State shared with the server threads
 * changes under the fixture's mutex or is atomic, while the hooks are plain members and are set
 * between cycles.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "core/launcher_backend.h"
#include "platform/files.h"
#include "support/helpers.h"
#include "support/raw_server.h"
#include "support/test_server.h"

namespace varnholt {
namespace {

using Json = nlohmann::json;

// The client counts as installed when these two files exist.
void install_client_in(const BackendFolders& f) {
  // Tables that build a backend of their own use this instead of install_client(), which works on
  // the fixture's folders. The page goes under game_bundle, so it fits folders made without a
  // separate bundle folder.
  test::write_file(f.base_dir / "VarnholtClient.exe", "x");
  test::write_file(f.base_dir / "game_bundle" / "index.html", "x");
}

// One manifest entry together with the body the server sends for it. The manifest's size and
// digest are worked out from content when the entry is offered, so a test that wants a mismatch
// changes the served body afterwards.
struct FileSpec {
  std::string path;
  std::string content;
  // When false, the entry has no sha256 member at all; such a file is requested but not installed,
  // as UnverifiedDownloadNeverReplacesTheFile checks.
  bool with_sha = true;
};

// SetUp() registers the routes but creates no backend. A test calls make_backend(), or fills
// folders and backend itself, before it uses base(), install_client() or cycle(), which rely on
// those members. offer() and set_manifest() need just the server and can come before or after.
class UpdateCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.get("/api/launcher/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      // The hook runs before the lock is taken, so it may call back into the backend or change the
      // manifest for this very answer; std::mutex cannot be locked twice by one thread.
      if (on_manifest) on_manifest();
      std::lock_guard<std::mutex> lock(m);
      res.set_content(manifest, "application/json");
    });
    server.get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      bool held = hold_files;
      {
        // An empty held_file holds nothing, because the route's (.+) matches at least one
        // character and so the captured name is never empty.
        std::lock_guard<std::mutex> lock(m);
        held = held || held_file == req.matches[1];
      }
      // The wait comes after the inner scope has given up m. Waiting with the mutex held would
      // block the other handlers, and also the test thread when it locks m to clear held_file
      // before releasing the server.
      if (held) server.wait_for_release();
      std::lock_guard<std::mutex> lock(m);
      // The body is looked up after the wait, so a held request is answered with whatever contents
      // holds at the time of release.
      auto it = contents.find(req.matches[1]);
      if (it == contents.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    server.get(R"(/launcher/(.+))", [this](const httplib::Request&, httplib::Response& res) {
      if (on_launcher) on_launcher();
      res.status = 404;
    });
  }
  // An empty bundle means no separate bundle folder, and that choice also sets how a quick cycle
  // verifies: without one it compares digests, with one it compares sizes (see VerificationModes).
  // An empty server_url selects the fixture's own server.
  void make_backend(const std::filesystem::path& bundle = {}, bool steam = false,
                    const std::string& server_url = "") {
    folders = test::folders_in(root.path(), bundle);
    backend = std::make_unique<LauncherBackend>(server_url.empty() ? server.base() : server_url, folders, steam);
  }
  std::filesystem::path base() const { return folders.base_dir; }
  void install_client() {
    test::write_file(base() / "VarnholtClient.exe", "client");
    // The page must be where the backend will look for it: directly in the bundle folder if there
    // is one, otherwise in game_bundle below the launcher folder.
    test::write_file((folders.bundle_dir.empty() ? base() / "game_bundle" : folders.bundle_dir) / "index.html",
                     "<html></html>");
  }
  // A manifest offering `files` (served under /files/) plus extra JSON members.
  void offer(const std::vector<FileSpec>& files, const std::string& extra = "") {
    // Bodies are named by position, f0 for the first entry, f1 for the second, and so on. Tests
    // use these names to hold or swap one body, and a hostile path never becomes part of a URL. A
    // later offer reuses the names from f0 on and leaves higher ones from an earlier offer in the
    // map.
    Json list = Json::array();
    std::lock_guard<std::mutex> lock(m);
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string name = "f" + std::to_string(i);
      contents[name] = files[i].content;
      Json e = {{"path", files[i].path}, {"url", server.url("/files/" + name)}, {"size", files[i].content.size()}};
      if (files[i].with_sha) e["sha256"] = test::sha256_hex_of(files[i].content);
      list.push_back(e);
    }
    // extra is pasted in right behind the files array, so it has to begin with a comma, as in
    // ,"launcher_version":"1.0.0". The asset version 700 is what later shows up as "Engine v700"
    // in the status.
    manifest = R"({"asset_version": "700", "files": )" + list.dump() + extra + "}";
  }
  void set_manifest(const std::string& text) {
    std::lock_guard<std::mutex> lock(m);
    manifest = text;
  }
  LauncherSnapshot cycle(bool full_verify = false) {
    // The cycle runs on the calling thread and returns when it is over, so the snapshot is the
    // final one. Tests that need an intermediate state call run_update_cycle on a thread of their
    // own.
    backend->run_update_cycle(full_verify);
    return backend->get_snapshot();
  }
  // The count covers the server's whole life, not the last cycle. Tests that run several cases
  // against one server therefore note the count first and compare the difference.
  size_t file_requests() const { return server.requests_to("/files/").size(); }

  test::TempDir root;
  BackendFolders folders;
  std::unique_ptr<LauncherBackend> backend;
  std::mutex m;
  std::string manifest = "{}";
  std::map<std::string, std::string> contents;
  // Atomic because the test thread switches it while handlers read it outside the mutex.
  std::atomic<bool> hold_files{false};
  std::string held_file;  // a file name under /files/ that stalls until released
  std::function<void()> on_manifest;
  std::function<void()> on_launcher;
  test::TestServer server;  // last: stopped before the members its handlers use
};

TEST_F(UpdateCycleTest, OfflineOutcomes) {
  struct Case {
    bool steam;
    bool client;
    std::string server_url;
    int state;
    std::string status;
  };
  // A loopback port where no server is expected: the connection itself fails, so the status names
  // a failed request and not an HTTP code.
  const std::string down = "http://127.0.0.1:1";
  // With an installed client an unreachable server still ends ready, and Steam mode changes
  // nothing but the text. Without a client there is nothing to start, so the same failure ends as
  // failed.
  const Case cases[] = {
      {false, true, down, UpdateState::ready, "Paruošta žaisti (Offline talpykla)"},
      {true, true, down, UpdateState::ready, "Paruošta žaisti (SteamPipe)"},
      {false, false, down, UpdateState::failed, "Nepavyko pasiekti serverio (HTTP request failed). Patikrinkite ryšį."},
  };
  for (const auto& c : cases) {
    test::TempDir r;
    BackendFolders f = test::folders_in(r.path());
    if (c.client) install_client_in(f);
    LauncherBackend b(c.server_url, f, c.steam);
    b.run_update_cycle(false);
    LauncherSnapshot s = b.get_snapshot();
    EXPECT_EQ(s.update_state, c.state) << c.status;
    EXPECT_EQ(s.status_text, c.status);
    EXPECT_EQ(s.game_ready, c.client);
    if (c.client) {
      EXPECT_EQ(s.progress, 1.0);
    }
  }
  make_backend();  // the server answers 404 for a missing manifest route
  // The base address has a path of its own and surplus slashes, so the manifest is asked for under
  // a route nobody registered. The server does answer this time, and the status must carry its
  // code, 404, in place of the request error.
  LauncherBackend b(server.base() + "/nothing-here//", folders, false);
  b.run_update_cycle(false);
  EXPECT_EQ(b.get_snapshot().status_text, "Nepavyko pasiekti serverio (HTTP 404). Patikrinkite ryšį.");
}

TEST_F(UpdateCycleTest, MalformedAndEmptyManifests) {
  struct Case {
    std::string manifest;
    bool client;
    int state;
    std::string status;
  };
  // The outcome depends on both the manifest and the client. A manifest of the wrong form ends
  // ready without an engine version if the client is installed, and failed otherwise; a size given
  // as the string "12" or a numeric launcher_version counts as wrong form. A files member that is
  // not an array counts as no files: the client is then up to date, or reported missing. Without
  // an asset_version the status shows 687.
  const Case cases[] = {
      {"[1]", true, UpdateState::ready, "Paruošta žaisti"},
      {"[1]", false, UpdateState::failed, "Klaidingas manifest.json formatas"},
      {"not json", false, UpdateState::failed, "Klaidingas manifest.json formatas"},
      {R"({"files": [{"path": "a", "url": "u", "size": "12"}]})", false, UpdateState::failed,
       "Klaidingas manifest.json formatas"},
      {R"({"files": [5]})", true, UpdateState::ready, "Paruošta žaisti"},
      {R"({"launcher_version": 2})", true, UpdateState::ready, "Paruošta žaisti"},
      {R"({"files": {"path": "a"}, "asset_version": "701"})", true, UpdateState::ready,
       "Paruošta žaisti · Engine v701 (visi failai naujausi)"},
      {R"({"files": 3})", false, UpdateState::failed, "Kliento failai nerasti. Patikrinkite manifest.json."},
      {R"({})", true, UpdateState::ready, "Paruošta žaisti · Engine v687 (visi failai naujausi)"},
  };
  for (const auto& c : cases) {
    test::TempDir r;
    BackendFolders f = test::folders_in(r.path());
    if (c.client) install_client_in(f);
    set_manifest(c.manifest);
    LauncherBackend b(server.base(), f, false);
    b.run_update_cycle(false);
    LauncherSnapshot s = b.get_snapshot();
    EXPECT_EQ(s.update_state, c.state) << c.manifest;
    EXPECT_EQ(s.status_text, c.status) << c.manifest;
  }
  EXPECT_EQ(file_requests(), 0u);
}

TEST_F(UpdateCycleTest, DownloadsWithFourWorkersAndFinishesReady) {
  make_backend();
  std::vector<FileSpec> files = {
      {"VarnholtClient.exe", std::string(70000, 'c')},
      {"game_bundle/index.html", "<html>žaidimas</html>"},
      {"data/maps/a.pak", std::string(150000, 'a')},
      {"data\\maps\\b.pak", std::string(20000, 'b')},
      {"data/empty.bin", ""},
  };
  offer(files);
  // With every file request held, the in-flight count shows how many workers there are: five files
  // are waiting to be fetched, yet the count settles at four and the fifth request cannot start
  // until a worker is free.
  hold_files = true;
  std::thread t([&] { backend->run_update_cycle(false); });
  ASSERT_TRUE(test::wait_until([&] { return server.in_flight() == 4; }));
  LauncherSnapshot mid = backend->get_snapshot();
  EXPECT_EQ(mid.update_state, UpdateState::downloading);
  EXPECT_EQ(mid.files_total, 5);
  // The empty file adds no bytes but still counts as one of the five files. The page is 22 bytes,
  // since ž takes two bytes in UTF-8, so the total is 240022.
  EXPECT_EQ(mid.bytes_total, 70000u + files[1].content.size() + 150000 + 20000);
  EXPECT_EQ(mid.status_text, "Siunčiami atnaujinimai (5 failai)...");
  // Cleared before the release, so that the fifth request, which starts when one of the first four
  // is done, does not go into the wait itself.
  hold_files = false;
  server.release();
  t.join();
  EXPECT_EQ(server.max_in_flight(), 4);

  LauncherSnapshot s = backend->get_snapshot();
  EXPECT_EQ(s.update_state, UpdateState::ready);
  EXPECT_EQ(s.status_text, "Paruošta žaisti · Engine v700");
  EXPECT_TRUE(s.game_ready);
  EXPECT_TRUE(s.server_online);
  EXPECT_EQ(s.asset_version, "700");
  EXPECT_EQ(s.progress, 1.0);
  EXPECT_EQ(s.bytes_done, s.bytes_total);
  EXPECT_EQ(s.files_done, 5);
  EXPECT_EQ(s.files_total, 5);
  // The manifest wrote this path with backslashes; it must become folders on every platform and
  // not a single file name containing backslashes.
  EXPECT_EQ(test::read_file(base() / "data" / "maps" / "b.pak"), files[3].content);
  EXPECT_EQ(test::read_file(base() / "game_bundle" / "index.html"), files[1].content);
  // The exact list also shows that no .part file stays behind. placed_files.txt is not in the
  // manifest: the cycle writes it.
  EXPECT_EQ(test::list_files(base()), (std::vector<std::string>{"VarnholtClient.exe", "data/empty.bin",
                                                                  "data/maps/a.pak", "data/maps/b.pak",
                                                                  "game_bundle/index.html", "placed_files.txt"}));

  // Everything is in place now: the next cycle downloads nothing.
  EXPECT_EQ(cycle().status_text, "Paruošta žaisti · Engine v700 (visi failai naujausi)");
  EXPECT_EQ(file_requests(), 5u);
}

// What the file facility reports while a cycle places its files.
std::mutex g_events_mutex;
// The position in this vector serves as the time of an event: the test compares indices to tell
// which of two steps came first.
std::vector<std::pair<FileEvent, std::filesystem::path>> g_events;
void record_file_event(FileEvent what, const std::filesystem::path& path) {
  std::lock_guard<std::mutex> lock(g_events_mutex);
  // Paths are normalised here and again at lookup, so that two spellings of one path give the same
  // map key.
  g_events.emplace_back(what, path.lexically_normal());
}

// Many small files, placed in several steps while the others still come:
// every file arrives whole, its bytes are flushed before its rename, and its
// folder is flushed after it.
TEST_F(UpdateCycleTest, ManySmallFilesAreEachFlushedBeforeTheirRename) {
  make_backend();
  install_client();
  std::vector<FileSpec> files;
  for (int i = 0; i < 700; ++i) {
    // The sizes run from 1 to 2997 bytes: file 0 has 1 byte, file 428 has 1 + 2996, and file 429
    // starts over with 1 + 3. No file is empty, and neighbours differ in size and letter, so
    // swapped contents would be noticed. Three folders share the 700 files, so each folder sees
    // many renames.
    files.push_back({"data/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin",
                     std::string(static_cast<size_t>(1 + i * 7 % 3000), static_cast<char>('a' + i % 26))});
  }
  offer(files);
  {
    std::lock_guard<std::mutex> lock(g_events_mutex);
    g_events.clear();
  }
  // The observer is in place just for the cycle, so the recorded events belong to this cycle's
  // files.
  set_file_event_observer(record_file_event);
  const LauncherSnapshot s = cycle();
  set_file_event_observer(nullptr);
  EXPECT_EQ(s.update_state, UpdateState::ready) << s.status_text;
  EXPECT_EQ(s.files_done, 700);
  std::map<std::pair<FileEvent, std::filesystem::path>, size_t> first, last;
  // Walking backwards lets the lowest index overwrite the others, so first keeps the earliest
  // event; the forward loop keeps the latest. An event seen at 3 and 9 gives first 3 and last 9.
  // The condition tests i before it decrements, so the unsigned index stops at 0 without wrapping
  // inside the body.
  for (size_t i = g_events.size(); i-- > 0;) first[g_events[i]] = i;
  for (size_t i = 0; i < g_events.size(); ++i) last[g_events[i]] = i;
  auto at = [&](FileEvent what, const std::filesystem::path& p) {
    const auto it = first.find({what, p.lexically_normal()});
    // A missing event becomes SIZE_MAX. For a missing flush that makes the comparison flushed <
    // renamed fail, and a missing rename is caught by the assertion before it.
    return it == first.end() ? SIZE_MAX : it->second;
  };
  for (const FileSpec& f : files) {
    const std::filesystem::path dest = base() / f.path;
    std::filesystem::path part = dest;
    // += appends to the file name itself and gives f0.bin.part; /= would name an entry inside a
    // folder f0.bin.
    part += ".part";
    EXPECT_EQ(test::read_file(dest), f.content) << f.path;
    const size_t flushed = at(FileEvent::flushed, part), renamed = at(FileEvent::renamed, dest);
    ASSERT_NE(renamed, SIZE_MAX) << f.path;
    EXPECT_LT(flushed, renamed) << f.path;
    // The last flush of the folder is the one that matters. Many files share a folder, so an
    // earlier flush may well precede this file's rename; what is required is at least one flush
    // after it.
    const auto folder = last.find({FileEvent::folder_flushed, dest.parent_path().lexically_normal()});
    EXPECT_TRUE(folder != last.end() && folder->second > renamed) << f.path;
  }
}

TEST_F(UpdateCycleTest, TwoTasksUseTwoWorkersAndZeroSizesShowHalfProgress) {
  make_backend();
  offer({{"a.bin", ""}, {"b.bin", ""}});
  hold_files = true;
  std::thread t([&] { backend->run_update_cycle(false); });
  ASSERT_TRUE(test::wait_until([&] { return server.in_flight() == 2; }));
  // Both files are empty, so the byte total is 0 and no share of it can be formed. The progress
  // expected in that case is a fixed 0.5 while the downloads run.
  ASSERT_TRUE(test::wait_until([&] { return backend->get_snapshot().progress == 0.5; }));
  EXPECT_EQ(backend->get_snapshot().update_state, UpdateState::downloading);
  hold_files = false;
  server.release();
  t.join();
  EXPECT_EQ(server.max_in_flight(), 2);
  // update_state and game_ready answer different questions: the first says that the downloads went
  // well, the second that the client's files exist, and this manifest offers neither of them.
  LauncherSnapshot s = backend->get_snapshot();
  EXPECT_EQ(s.update_state, UpdateState::ready) << "a successful download phase ends ready";
  EXPECT_FALSE(s.game_ready) << "although the client is missing";
  EXPECT_EQ(s.status_text, "Paruošta žaisti · Engine v700");
}

TEST_F(UpdateCycleTest, VerificationModes) {
  struct Case {
    const char* what;
    bool bundle;
    bool full;
    bool downloaded;
  };
  // Every case starts with a local file of the right four bytes in size but the wrong content. A
  // size check accepts it and a digest check fetches it again. The folders are new, so no
  // unfinished cycle has left a mark that would make the quick check compare digests as well.
  const Case cases[] = {
      {"normal without bundle compares digests", false, false, true},
      {"full verification compares digests", true, true, true},
      {"quick verification with a bundle folder compares sizes", true, false, false},
  };
  for (const auto& c : cases) {
    test::TempDir r;
    folders = test::folders_in(r.path(), c.bundle ? r.path() / "bundle" : std::filesystem::path());
    LauncherBackend b(server.base(), folders, false);
    test::write_file(folders.base_dir / "data.pak", "XXXX");  // right size, wrong content
    offer({{"data.pak", "good"}});
    const size_t before = file_requests();
    b.run_update_cycle(c.full);
    EXPECT_EQ(file_requests() - before, c.downloaded ? 1u : 0u) << c.what;
    EXPECT_EQ(test::read_file(folders.base_dir / "data.pak"), c.downloaded ? "good" : "XXXX") << c.what;
  }
}

TEST_F(UpdateCycleTest, IgnoredPathsAreNeverTouched) {
  make_backend();
  install_client();
  // The entries climb out of the folder, are absolute, carry a drive, name the launcher itself or
  // are empty. The launcher address points at the body of the seventh entry, f6, so fetching a
  // launcher for version 1.0.0 would also show in the count of file requests.
  offer({{"../outside.txt", "x"}, {"/abs.txt", "x"}, {"C:/x.txt", "x"}, {"\\x.txt", "x"},
         {"a/../../x.txt", "x"}, {"a\\..\\..\\x.txt", "x"}, {"VarnholtLauncher.exe", "x"}, {"", "x"}},
        R"(,"launcher_version":"1.0.0","launcher_exe_url":")" + server.url("/files/f6") + "\"");
  // The whole temporary root is listed, not just the launcher folder inside it. A file written one
  // level up through "../outside.txt" would land in this list, and the last check looks one level
  // higher still.
  const auto outside_before = test::list_files(root.path());
  LauncherSnapshot s = cycle();
  EXPECT_EQ(s.update_state, UpdateState::ready);
  EXPECT_EQ(s.status_text, "Paruošta žaisti · Engine v700 (visi failai naujausi)");
  EXPECT_EQ(file_requests(), 0u);
  // Only the installed release's name is written, in the configuration folder.
  auto expected = outside_before;
  expected.push_back("config/installed_version.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(test::list_files(root.path()), expected);
  EXPECT_FALSE(test::exists(root.path().parent_path() / "outside.txt"));
}

// A download that does not match its digest (or has none to match) never
// replaces the file at its destination: a tampered file of the right size would
// otherwise pass the next quick verification and be started.
TEST_F(UpdateCycleTest, UnverifiedDownloadNeverReplacesTheFile) {
  struct Case {
    const char* what;
    bool with_sha;
    const char* old_content;  // nullptr = no file yet
  };
  // In each case the bad entry is fetched, discarded and reported as a failure. Whether a file was
  // there before decides what must be found afterwards: the old content, or no file.
  const Case cases[] = {
      {"tampered, old file kept", true, "old version"},
      {"tampered, no file before", true, nullptr},
      {"no digest, old file kept", false, "old version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir r;
    folders = test::folders_in(r.path(), r.path() / "bundle");  // later cycles verify by size only
    backend = std::make_unique<LauncherBackend>(server.base(), folders, false);
    install_client();
    if (c.old_content) test::write_file(base() / "data" / "x.pak", c.old_content);
    offer({{"data/x.pak", "good", c.with_sha}, {"ok.bin", "fine"}});
    {
      std::lock_guard<std::mutex> lock(m);
      // The manifest was built from "good" and keeps its digest, so the served body has the right
      // size and the wrong digest.
      contents["f0"] = "evil";  // same size as the published file
    }
    const size_t before = file_requests();
    LauncherSnapshot s = cycle();
    EXPECT_EQ(s.update_state, UpdateState::failed);
    EXPECT_EQ(s.status_text, "Klaida siunčiant kai kuriuos failus. Spauskite Atnaujinti / Taisyti.");
    // One request for each of the two files, so a body with the wrong digest is not asked for
    // again within the same cycle.
    EXPECT_EQ(file_requests() - before, 2u);
    EXPECT_EQ(test::read_file(base() / "ok.bin"), "fine") << "the other task still succeeds";
    EXPECT_EQ(test::exists(base() / "data" / "x.pak"), c.old_content != nullptr);
    if (c.old_content) {
      EXPECT_EQ(test::read_file(base() / "data" / "x.pak"), c.old_content);
    }
    EXPECT_FALSE(test::exists(base() / "data" / "x.pak.part"));
    // The next quick cycle does not take it for good either.
    s = cycle();
    EXPECT_EQ(s.update_state, UpdateState::failed);
    // One request more than before: ok.bin is in place and is left alone, while x.pak is tried
    // again.
    EXPECT_EQ(file_requests() - before, 3u);
  }
}

TEST_F(UpdateCycleTest, CancelDuringVerificationAndDuringDownloads) {
  make_backend();
  install_client();
  offer({{"a.bin", "one"}, {"b.bin", "two"}});
  // The cancel comes from the server's handler thread while the cycle waits for its manifest. This
  // fixes the moment: the request to stop is there before any entry can be verified.
  on_manifest = [this] { backend->cancel_update(); };
  LauncherSnapshot s = cycle();
  EXPECT_EQ(s.status_text, "Atnaujinimas sustabdytas.");
  EXPECT_EQ(s.update_state, UpdateState::ready);
  EXPECT_EQ(file_requests(), 0u) << "no download phase";
  {
    // Without an installed client a cancelled cycle ends failed.
    test::TempDir r;
    LauncherBackend bare(server.base(), test::folders_in(r.path()), false);
    on_manifest = [&] { bare.cancel_update(); };
    bare.run_update_cycle(false);
    EXPECT_EQ(bare.get_snapshot().status_text, "Atnaujinimas sustabdytas.");
    EXPECT_EQ(bare.get_snapshot().update_state, UpdateState::failed);
  }

  // The hook still refers to bare, which ended with the block above, so it has to go before the
  // next manifest request calls it.
  on_manifest = nullptr;
  backend->request_refresh(false);
  hold_files = true;
  std::thread t([&] { backend->run_update_cycle(false); });
  ASSERT_TRUE(test::wait_until([&] { return server.in_flight() == 2; }));
  // Cancelled while both requests are still held, so no file can have been completed before the
  // cancel. The release then lets the handlers, and with them the transfers, come to an end.
  backend->cancel_update();
  server.release();
  t.join();
  s = backend->get_snapshot();
  EXPECT_EQ(s.status_text, "Atnaujinimas sustabdytas.");
  EXPECT_EQ(s.update_state, UpdateState::ready);
  // Neither a.bin nor b.bin nor a .part of them may remain, while placed_files.txt is there
  // although nothing was installed.
  EXPECT_EQ(test::list_files(base()),
            (std::vector<std::string>{"VarnholtClient.exe", "game_bundle/index.html", "placed_files.txt"}));
}

TEST_F(UpdateCycleTest, VerificationStatusEveryFortyEntries) {
  make_backend();
  install_client();
  Json list = Json::array();
  for (int i = 0; i < 1010; ++i) {
    // Empty files that match the entries' size of 0. The entries have no digest and nothing needs
    // fetching, so the run is about the published counts alone.
    test::write_file(base() / "d" / (std::to_string(i) + ".bin"), "");
    list.push_back({{"path", i % 202 == 0 ? "../skip" : "d/" + std::to_string(i) + ".bin"},
                    {"url", server.url("/files/x")},
                    {"size", 0}});
  }
  set_manifest(Json{{"files", list}}.dump());
  // Five entries are ignored, so the count stops at 1005 and the last change
  // comes at 1000.
  std::vector<std::pair<std::string, double>> expected, seen;
  // Twenty-five publications, at 40, 80 and so on to 1000. Verification fills the first 0.15 of
  // the progress bar: 40 of 1010 gives about 0.0059 and 1000 gives about 0.1485. The divisor stays
  // 1010 although five entries are ignored. The values are compared exactly, so the order of
  // multiplication and division matters here.
  for (int k = 40; k <= 1000; k += 40) {
    expected.emplace_back("Tikrinami failai (" + std::to_string(k) + " / 1010)...", k * 0.15 / 1010);
  }
  backend->verification_observer = [&](const LauncherSnapshot& s) { seen.emplace_back(s.status_text, s.progress); };
  backend->run_update_cycle(false);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(backend->get_snapshot().status_text, "Paruošta žaisti · Engine v687 (visi failai naujausi)");

  // With every entry counted the last change comes with the last entry.
  seen.clear();
  // 41 entries give one publication at the step of forty and one for the last entry, which is not
  // a multiple of forty. The files d/0.bin to d/40.bin are still there from the first round.
  list = Json::array();
  for (int i = 0; i < 41; ++i) {
    list.push_back({{"path", "d/" + std::to_string(i) + ".bin"}, {"url", "u"}, {"size", 0}});
  }
  set_manifest(Json{{"files", list}}.dump());
  backend->run_update_cycle(false);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, double>>{{"Tikrinami failai (40 / 41)...", 40 * 0.15 / 41},
                                                               {"Tikrinami failai (41 / 41)...", 0.15}}));
}

// The launcher announces a self-update before it fetches the new executable,
// and never starts one in Steam mode.
TEST_F(UpdateCycleTest, SelfUpdateIsAnnouncedAndNeverStartedInSteamMode) {
  for (bool steam : {false, true}) {
    SCOPED_TRACE(steam ? "steam" : "normal");
    test::TempDir r;
    folders = test::folders_in(r.path());
    install_client_in(folders);
    LauncherBackend b(server.base(), folders, steam);
    {
      std::lock_guard<std::mutex> lock(b.mutex);
      // A starting value that no measurement gives, so that a ping of 0 or more after the cycle
      // proves that it was written. The snapshot is changed directly and therefore under the
      // backend's mutex.
      b.snapshot.ping_ms = -1;
    }
    // The new launcher is not there (404), so the cycle goes on with the files.
    set_manifest(R"({"launcher_version": "2.0.0", "launcher_exe_url": ")" + server.url("/launcher/new.exe") + "\"}");
    std::vector<LauncherSnapshot> at_download;
    // The handler takes the snapshot at the moment the new executable is requested, so it shows
    // what was published before the download. The number of snapshots is also the number of
    // requests: none in Steam mode, otherwise one, so the 404 is not retried.
    on_launcher = [&] { at_download.push_back(b.get_snapshot()); };
    b.run_update_cycle(false);
    // The hook refers to variables of this loop pass, so it is removed before they go out of
    // scope.
    on_launcher = nullptr;
    const LauncherSnapshot s = b.get_snapshot();
    // The flag stays set after the failed download: it records that a self-update was begun, not
    // that it succeeded.
    EXPECT_EQ(s.launcher_update_started, !steam);
    EXPECT_EQ(s.launcher_version, "2.0.0");
    EXPECT_GE(s.ping_ms, 0) << "the manifest request's time is published";
    EXPECT_EQ(s.status_text, "Paruošta žaisti · Engine v687 (visi failai naujausi)");
    ASSERT_EQ(at_download.size(), steam ? 0u : 1u);
    if (!steam) {
      EXPECT_EQ(at_download[0].update_state, UpdateState::updating_launcher);
      EXPECT_EQ(at_download[0].status_text, "Atnaujinamas Varnholt Paleidiklis į v2.0.0...");
      EXPECT_TRUE(at_download[0].launcher_update_started);
    }
  }
}

// While downloads run the figures move with the bytes: progress from 0.15 to
// 1.0 weighted by size, and a speed.
TEST_F(UpdateCycleTest, DownloadFiguresFollowTheBytes) {
  make_backend();
  install_client();
  offer({{"a.bin", std::string(1000, 'a')}, {"b.bin", std::string(3000, 'b')}});
  {
    std::lock_guard<std::mutex> lock(m);
    // f1 is b.bin. Its 3000 bytes stay away while a.bin completes, which gives a steady state to
    // look at: one file and 1000 bytes done.
    held_file = "f1";
  }
  // Shortened so that the stall shows up quickly; it has to be set before the cycle starts on the
  // other thread.
  backend->stall_after = std::chrono::milliseconds(300);
  std::thread t([&] { backend->run_update_cycle(false); });
  EXPECT_TRUE(test::wait_until([&] {
    LauncherSnapshot s = backend->get_snapshot();
    return s.files_done == 1 && s.bytes_done == 1000 && s.speed_mb_s > 0;
  }));
  LauncherSnapshot mid = backend->get_snapshot();
  EXPECT_EQ(mid.update_state, UpdateState::downloading);
  EXPECT_EQ(mid.bytes_total, 4000u);
  // The downloads fill the range from 0.15 to 1.0, so 1000 of 4000 bytes give 0.15 + 0.85 * 0.25 =
  // 0.3625. Counting files instead of bytes would give 0.575.
  EXPECT_DOUBLE_EQ(mid.progress, 0.15 + 0.85 * 1000 / 4000);
  // The held file sends nothing: after a while the line says so.
  EXPECT_TRUE(test::wait_until([&] { return backend->get_snapshot().transfer_stalled; }));
  EXPECT_EQ(fault_line(backend->get_snapshot()), "Laukiama serverio…");
  {
    std::lock_guard<std::mutex> lock(m);
    held_file.clear();
  }
  server.release();
  t.join();
  const LauncherSnapshot end = backend->get_snapshot();
  EXPECT_EQ(end.update_state, UpdateState::ready);
  EXPECT_FALSE(end.transfer_stalled);
  EXPECT_EQ(fault_line(end), "");
}

// Folders outside the launcher folder that a drive-relative or absolute
// manifest path could reach on Windows; names of Linux folders elsewhere.
std::vector<std::filesystem::path> escape_targets(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out = {root, root.parent_path(), std::filesystem::current_path()};
  for (const char* d : {"C:\\", "C:\\windows", "C:\\windows\\system32", "C:\\users\\Public", "C:\\users"}) {
    std::filesystem::path p(d);
    // Where paths have no drive letters, "C:\\" is an ordinary file name without a root name, so
    // just the first three folders are searched.
    if (p.has_root_name()) out.push_back(p);
  }
  return out;
}

// A launcher folder on another drive than C: when the platform has drive
// letters and such a drive can be written (under Wine, Z: is the Unix root):
// a drive-relative path then shows whether it leaves the folder.
std::filesystem::path root_on_other_drive(const std::filesystem::path& fallback) {
  // A path without a root name means a platform without drives; the caller then works in the
  // temporary folder it passed in.
  if (!fallback.has_root_name()) return fallback;
  for (char letter = 'Z'; letter > 'C'; --letter) {
    const std::filesystem::path tmp = std::string(1, letter) + ":\\tmp";
    std::error_code ec;
    // The overload with an error code returns false for a drive that is missing or not ready,
    // where the other one could throw and end the test.
    if (!std::filesystem::is_directory(tmp, ec)) continue;
    const std::filesystem::path dir = tmp / ("varnholt_drive_" + std::to_string(std::random_device{}()));
    // create_directory returns false if the folder already exists, so a folder of another run is
    // not shared and the search goes on. The caller owns the new folder and has to remove it.
    if (std::filesystem::create_directory(dir, ec)) return dir;
  }
  return fallback;
}

// Two good entries stand among the 24 hostile ones, so the test shows both that refusing an entry
// leaves the cycle's success untouched and that the good files still arrive. The expectations are
// the same on every platform: names that are a problem only on Windows, such as device names, a
// trailing dot or space, or a colon, are refused elsewhere too.
TEST_F(UpdateCycleTest, HostilePathsNeverWriteOutsideTheFolder) {
  using namespace std::string_literals;
  test::TempDir fallback;
  // On a platform with drives, a path such as C:name is relative to the current folder of drive C.
  // A launcher folder on another drive makes such an escape visible, since the file would not end
  // up below the launcher folder by chance.
  const std::filesystem::path r = root_on_other_drive(fallback.path());
  folders = test::folders_in(r);
  backend = std::make_unique<LauncherBackend>(server.base(), folders, false);
  install_client();
  std::vector<FileSpec> files = {{"good/a.bin", "a"}, {".\\data/b.bin", "b"}};
  const std::vector<std::string> hostile = {
      "./C:/windows/varnholt_escape1.dll", "./C:/varnholt_escape2.dll", "C:varnholt_escape3.dll",
      "./c:users/Public/varnholt_escape4.dll", "data/C:/varnholt_escape5.dll", ".\\C:varnholt_escape6.dll",
      "\\\\?\\C:\\varnholt_escape7.dll", "\\\\.\\C:\\varnholt_escape8.dll", "//127.0.0.1/c$/varnholt_escape9.dll",
      "../varnholt_escape10.dll", "a/..\\../varnholt_escape11.dll", "/varnholt_escape12.dll",
      ".", "sub/", "varnholt\0escape13.dll"s, "co:varnholt_escape14.dll", "varnholt_escape15.",
      "varnholt_escape16 ", "CON", "nul.txt", "COM1.log", "a<b", "what?", "tab\t"};
  for (const auto& h : hostile) files.push_back({h, "evil"});
  offer(files);
  const auto before = test::list_files(r);
  LauncherSnapshot s = cycle();
  EXPECT_EQ(s.update_state, UpdateState::ready) << s.status_text;
  EXPECT_EQ(s.status_text, "Paruošta žaisti · Engine v700");
  EXPECT_EQ(file_requests(), 2u) << "only the good entries are fetched";
  auto expected = before;
  expected.push_back("launcher/data/b.bin");
  expected.push_back("launcher/good/a.bin");
  expected.push_back("launcher/placed_files.txt");
  expected.push_back("config/installed_version.txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(test::list_files(r), expected);
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(folders.base_dir / "sub", ec)) << "no folder is made for a folder entry";
  // Checks places outside the listed tree: for each numbered name five endings are tried,
  // including a bare dot, a dot with a space and .part, so that a leftover partial download or an
  // altered name is found too.
  for (const auto& dir : escape_targets(r)) {
    for (int i = 1; i <= 16; ++i) {
      for (const char* ext : {".dll", ".dll.part", ".", ". ", ".part"}) {
        const auto p = dir / ("varnholt_escape" + std::to_string(i) + ext);
        EXPECT_FALSE(std::filesystem::exists(p, ec)) << p;
        // Whatever was found is deleted after the check, so an escaped file from one failing run
        // does not make the next run fail.
        std::filesystem::remove(p, ec);
      }
    }
  }
  // The backend is destroyed before the folder it works in is deleted. A folder on another drive
  // has no TempDir to clean it up, so it is removed here; the fallback has one.
  backend.reset();
  if (r != fallback.path()) std::filesystem::remove_all(r, ec);
}

TEST_F(UpdateCycleTest, LinksInTheFolderAreNeverWrittenThrough) {
  make_backend();
  install_client();
  const auto outside = root.path() / "outside";
  test::write_file(outside / "victim.txt", "victim");
  test::write_file(outside / "target.txt", "target");
  // A stale copy behind the link, as a player who moved the folder keeps it.
  test::write_file(outside / "x.bin", "stale copy behind the link");
  std::error_code ec;
  std::filesystem::create_directory_symlink(outside, base() / "linked", ec);
  // Creating links can need a privilege that the account running the tests lacks, so the test is
  // skipped and not failed.
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  std::filesystem::create_directories(base() / "real");
  std::filesystem::create_directory_symlink(base() / "real", base() / "alias");
  // A link planted where the partial download of p.bin goes. Writing through it would overwrite
  // victim.txt, so the link must give way to a new file.
  std::filesystem::create_symlink(outside / "victim.txt", base() / "p.bin.part");
  // Here the destination itself is a link. The new file has to replace the link, and target.txt
  // behind it must keep its content.
  std::filesystem::create_symlink(outside / "target.txt", base() / "d.bin");
  offer({{"p.bin", "past a planted part"},
         {"linked/x.bin", "through a folder link"},
         {"d.bin", "over the link itself"},
         {"alias/y.bin", "through a link that stays inside"}});
  LauncherSnapshot s = cycle();
  // The entry behind the outward link is neither written nor taken as up to
  // date: the cycle fails and names it; the others are installed.
  EXPECT_EQ(s.update_state, UpdateState::failed);
  EXPECT_EQ(s.status_text, "Failo aplankas veda už žaidimo aplanko ribų: linked/x.bin");
  EXPECT_EQ(test::list_files(outside), (std::vector<std::string>{"target.txt", "victim.txt", "x.bin"}));
  EXPECT_EQ(test::read_file(outside / "victim.txt"), "victim");
  EXPECT_EQ(test::read_file(outside / "target.txt"), "target");
  EXPECT_EQ(test::read_file(outside / "x.bin"), "stale copy behind the link");
  EXPECT_EQ(test::read_file(base() / "p.bin"), "past a planted part");
  EXPECT_FALSE(std::filesystem::is_symlink(base() / "d.bin"));
  EXPECT_EQ(test::read_file(base() / "d.bin"), "over the link itself");
  EXPECT_EQ(test::read_file(base() / "real" / "y.bin"), "through a link that stays inside");
  EXPECT_EQ(file_requests(), 3u) << "the entry behind the outward link is never fetched";

  // Nothing left to fetch, a folder link that leads nowhere: the entry's
  // folder cannot be checked, which is a failure too, never a skip.
  std::filesystem::remove(base() / "linked");
  std::filesystem::create_directory_symlink(root.path() / "gone", base() / "dangling");
  // p.bin and alias/y.bin have the content installed by the first cycle and need no download. The
  // dangling entry is the sole cause of the failure, and the request count stays at 3.
  offer({{"p.bin", "past a planted part"}, {"dangling/z.bin", "z"}, {"alias/y.bin", "through a link that stays inside"}});
  s = cycle();
  EXPECT_EQ(s.update_state, UpdateState::failed);
  EXPECT_EQ(s.status_text, "Nepavyko patikrinti failo aplanko: dangling/z.bin");
  EXPECT_EQ(file_requests(), 3u);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "gone", ec));
}

// A launcher folder about 300 UTF-16 units deep, past where the final path of
// a folder can still be had under Wine: the folder check must not give up
// there, and every file, the client included, is installed.
TEST_F(UpdateCycleTest, DeepLauncherFolderInstallsEveryFile) {
  std::filesystem::path deep = root.path();
  // Each step adds a separator and 40 letters, so no single name is long while the whole path is.
  // A root of 30 units grows by 41 at a time, through 276, to 317 after seven folders.
  for (char letter = 'a'; deep.native().size() < 290; ++letter) deep /= std::string(40, letter);
  folders = test::folders_in(deep);
  // Makes sure the depth was really reached; with a shorter path the test would pass without
  // testing anything.
  ASSERT_GE(folders.base_dir.native().size(), 295u);
  backend = std::make_unique<LauncherBackend>(server.base(), folders, false);
  offer({{"VarnholtClient.exe", "client"},
         {"game_bundle/index.html", "<html></html>"},
         {"data/maps/a.pak", "a"},
         {"b.bin", "b"}});
  LauncherSnapshot s = cycle();
  EXPECT_EQ(s.update_state, UpdateState::ready) << s.status_text;
  EXPECT_EQ(s.status_text, "Paruošta žaisti · Engine v700");
  EXPECT_EQ(s.files_total, 4);
  EXPECT_TRUE(s.game_ready);
  EXPECT_EQ(file_requests(), 4u);
  s = cycle();
  EXPECT_EQ(s.status_text, "Paruošta žaisti · Engine v700 (visi failai naujausi)");
  EXPECT_EQ(file_requests(), 4u) << "the installed files are found again";
}

TEST_F(UpdateCycleTest, OneTaskPerDestinationLastOccurrenceWins) {
  make_backend();
  install_client();
  // Five entries, two destinations: the first three are spellings of data/x.pak and the last two
  // differ only in case. The last entry of each group supplies both the content and the spelling
  // of the name, so only the bodies f2 and f4 are requested.
  offer({{"data/x.pak", "first"},
         {"./data/x.pak", "second"},
         {"data\\x.pak", "third"},
         {"Data/Case.bin", "upper"},
         {"data/case.BIN", "lower"}});
  LauncherSnapshot s = cycle(true);
  EXPECT_EQ(s.status_text, "Paruošta žaisti · Engine v700");
  EXPECT_EQ(s.files_total, 2);
  EXPECT_EQ(test::read_file(base() / "data" / "x.pak"), "third");
  auto listed = test::list_files(base() / "data");
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed, (std::vector<std::string>{"case.BIN", "x.pak"})) << "one file per name, whatever the case";
  EXPECT_EQ(test::read_file(base() / "data" / "case.BIN"), "lower");
  // Nothing flips back and forth: the next full check finds everything good.
  EXPECT_EQ(cycle(true).status_text, "Paruošta žaisti · Engine v700 (visi failai naujausi)");
  EXPECT_EQ(file_requests(), 2u);
}

TEST_F(UpdateCycleTest, NegativeSizeNeverMatchesAFile) {
  make_backend(root.path() / "bundle");  // quick verification: sizes only
  install_client();
  // An empty file is the likeliest to be confused with a size that is not valid. In size-only
  // verification -1 must not be taken for 0, or this file would pass as up to date.
  test::write_file(base() / "neg.bin", "");
  const std::string content = "fresh";
  set_manifest(Json{{"files", {{{"path", "neg.bin"}, {"url", server.url("/files/n")}, {"size", -1},
                                {"sha256", test::sha256_hex_of(content)}}}}}
                   .dump());
  {
    std::lock_guard<std::mutex> lock(m);
    contents["n"] = content;
  }
  // The download is accepted on its digest although its five bytes do not agree with the size -1.
  // The manifest has no asset_version, hence 687.
  EXPECT_EQ(cycle().status_text, "Paruošta žaisti · Engine v687");
  EXPECT_EQ(test::read_file(base() / "neg.bin"), content);
}

// A full verification hashes on several threads; what it publishes and what
// it finds must be exactly what one pass in manifest order gives, with bad
// files among the entries and without.
TEST_F(UpdateCycleTest, FullVerificationOnSeveralThreadsPublishesTheSequentialSequence) {
  make_backend(root.path() / "bundle");
  install_client();
  std::vector<FileSpec> files;
  std::set<std::string> bad;
  for (int i = 0; i < 1010; ++i) {
    const std::string path = "d/" + std::to_string(i) + ".bin";
    const std::string content = "inhalt " + std::to_string(i) + std::string(i % 50, 'x');
    std::string local = content;
    // Ten entries are damaged: 5, 106, 207 and so on to 914. They are spread out, so they fall
    // among the work of different moments and not into one run.
    if (i % 101 == 5) {
      local[0] = 'I';  // same size, other digest
      bad.insert(path);
    }
    test::write_file(base() / path, local);
    files.push_back({path, content});
  }
  offer(files);
  std::vector<std::pair<std::string, double>> expected, seen;
  for (int k = 40; k <= 1000; k += 40) {
    expected.emplace_back("Tikrinami failai (" + std::to_string(k) + " / 1010)...", k * 0.15 / 1010);
  }
  // Nothing is ignored here, so the count reaches 1010 and a 26th publication follows the 25 steps
  // of forty.
  expected.emplace_back("Tikrinami failai (1010 / 1010)...", 0.15);
  // seen has no lock of its own, so publications have to come one at a time, even though the
  // hashing is spread over threads.
  backend->verification_observer = [&](const LauncherSnapshot& s) { seen.emplace_back(s.status_text, s.progress); };
  backend->run_update_cycle(true);
  EXPECT_EQ(seen, expected);
  LauncherSnapshot s = backend->get_snapshot();
  EXPECT_EQ(s.status_text, "Paruošta žaisti · Engine v700");
  EXPECT_EQ(s.files_total, static_cast<int>(bad.size()));
  std::set<std::string> fetched;
  // "/files/f" is 8 characters long, so the target /files/f106 leaves 106 and gives d/106.bin.
  // This works because the position in the offer equals the number in the path.
  for (const auto& r : server.requests_to("/files/f")) fetched.insert("d/" + r.target.substr(8) + ".bin");
  EXPECT_EQ(fetched, bad);
  for (const auto& path : bad) EXPECT_EQ(test::read_file(base() / path)[0], 'i') << path;

  seen.clear();
  EXPECT_EQ(cycle(true).status_text, "Paruošta žaisti · Engine v700 (visi failai naujausi)");
  EXPECT_EQ(seen, expected);
}

// The download limit of the settings holds for all workers together, and a
// new limit reaches the transfers already running.
TEST_F(UpdateCycleTest, DownloadLimitIsSharedAndFollowedLive) {
  using clock_type = std::chrono::steady_clock;
  make_backend();
  install_client();
  LauncherSettings s = backend->get_settings();
  // Four files of 512 KiB make 2 MiB, nominally two seconds at this limit. If each worker had the
  // whole limit to itself, they would all be done in about half a second, which the bound of one
  // second rules out while leaving room for a burst.
  s.download_limit_kib = 1024;  // 1 MiB/s
  backend->update_settings(s);
  std::vector<FileSpec> files;
  for (int i = 0; i < 4; ++i) files.push_back({"l/" + std::to_string(i) + ".bin", std::string(512 * 1024, 'a' + i)});
  offer(files);
  const auto start = clock_type::now();
  EXPECT_EQ(cycle().status_text, "Paruošta žaisti · Engine v700");
  EXPECT_GE(std::chrono::duration<double>(clock_type::now() - start).count(), 1.0)
      << "2 MiB at 1 MiB/s: never faster than twice the limit";

  // A limit lifted while the transfer crawls lets it finish at once.
  s.download_limit_kib = 16;  // 4 MiB at 16 KiB/s would take over four minutes
  backend->update_settings(s);
  offer({{"big.bin", std::string(4 * 1048576, 'z')}});
  std::atomic<bool> done{false};
  std::thread t([&] {
    backend->run_update_cycle(false);
    done = true;
  });
  // Waits for the first bytes, so that the new limit meets a transfer already under way and not
  // one about to start.
  ASSERT_TRUE(test::wait_until([&] {
    LauncherSnapshot now = backend->get_snapshot();
    return now.update_state == UpdateState::downloading && now.bytes_done > 0;
  }));
  s.download_limit_kib = 0;
  backend->update_settings(s);
  EXPECT_TRUE(test::wait_until([&] { return done.load(); }, std::chrono::seconds(60)));
  // After a timeout the transfer may still be crawling; the cancel keeps the join from waiting for
  // the rest of it.
  if (!done) backend->cancel_update();
  t.join();
  EXPECT_EQ(backend->get_snapshot().status_text, "Paruošta žaisti · Engine v700");
  EXPECT_EQ(test::read_file(base() / "big.bin").size(), 4u * 1048576);
}

// Each download worker keeps its connection from file to file: forty files
// come over at most four connections, besides the one each of the patch notes
// and the manifest take (forty-two without reuse).
TEST(UpdateCycleConnections, EachWorkerKeepsItsConnection) {
  test::TempDir root;
  std::mutex m;
  std::map<std::string, std::string> bodies;  // by request target
  // The handler serves one connection for as long as the client keeps it open, so the number of
  // connections tells how often the client opened a new one. An empty request means there is
  // nothing more to read.
  test::RawServer server([&](test::RawConnection& c) {
    for (;;) {
      const std::string request = c.read_request();
      if (request.empty()) return;
      const std::string line = test::split_head(request).request_line;
      // Cuts the target out between "GET " and the last space: for "GET /files/f3 HTTP/1.1" that
      // space is at 13, so 9 characters from position 4 give /files/f3.
      const std::string target = line.substr(4, line.rfind(' ') - 4);
      // The explicit length of 0 tells the client where the answer ends, so the connection can
      // carry the next request. Targets without a body, such as the patch notes, get this answer.
      std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      {
        std::lock_guard<std::mutex> lock(m);
        auto it = bodies.find(target);
        if (it != bodies.end()) {
          answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) + "\r\n\r\n" +
                   it->second;
        }
      }
      if (!c.send(answer)) return;
    }
  });
  Json list = Json::array();
  {
    std::lock_guard<std::mutex> lock(m);
    for (int i = 0; i < 40; ++i) {
      const std::string content(1000 + i, static_cast<char>('a' + i % 26));
      const std::string target = "/files/f" + std::to_string(i);
      bodies[target] = content;
      list.push_back({{"path", "data/f" + std::to_string(i)},
                      {"url", server.url(target)},
                      {"size", content.size()},
                      {"sha256", test::sha256_hex_of(content)}});
    }
    bodies["/api/launcher/manifest.json"] = Json{{"asset_version", "700"}, {"files", list}}.dump();
  }
  const BackendFolders folders = test::folders_in(root.path());
  LauncherBackend backend(server.base(), folders, false);
  backend.run_update_cycle(false);
  EXPECT_EQ(backend.get_snapshot().status_text, "Paruošta žaisti · Engine v700");
  EXPECT_EQ(test::read_file(folders.base_dir / "data" / "f39"), std::string(1039, 'a' + 39 % 26));
  size_t file_requests = 0;
  // rfind with start position 0 can match at the very beginning only, so this adds 1 for each
  // request line that starts with the prefix.
  for (const std::string& r : server.requests()) file_requests += r.rfind("GET /files/", 0) == 0;
  EXPECT_EQ(file_requests, 40u);
  EXPECT_LE(server.connections(), 2 + 4);
}

}  // namespace
}  // namespace varnholt

namespace varnholt {
namespace {

// Running out of memory in a download worker or in the ordered checks is a
// failed outcome, never the end of the process.
TEST_F(UpdateCycleTest, ExceptionsInWorkersAndChecksEndInAFailedOutcome) {
  make_backend();
  install_client();
  std::vector<FileSpec> files;
  // Twelve entries are fewer than forty, so the verification publishes once, for the last entry,
  // and the exception comes when the checks are otherwise done.
  for (int i = 0; i < 12; ++i) files.push_back({"data/f" + std::to_string(i), std::string(2000 + i, 'c')});
  offer(files);
  // The check of every entry is published (every fortieth and the last):
  // the last publication throws.
  backend->verification_observer = [](const LauncherSnapshot&) { throw std::bad_alloc(); };
  LauncherSnapshot s = cycle(true);
  EXPECT_EQ(s.update_state, UpdateState::failed);
  EXPECT_EQ(s.status_text, "Nepavyko patikrinti kliento failų.");
  EXPECT_EQ(file_requests(), 0u);

  backend->verification_observer = nullptr;
  // A single pause of one millisecond: the download is retried at all, so the hook is reached, and
  // the test does not wait for it.
  backend->download_retry_pauses = {std::chrono::milliseconds(1)};
  backend->retry_observer = [](size_t, std::chrono::milliseconds) { throw std::bad_alloc(); };
  {
    std::lock_guard<std::mutex> lock(m);
    // The manifest still promises 2003 bytes for f3, so an empty body counts as a transfer that
    // broke off. The exception then rises inside a worker thread, where leaving it uncaught would
    // end the process; it has to turn into the ordinary status for failed downloads.
    contents["f3"] = "";  // an early end: the worker's retry hook throws
  }
  s = cycle();
  EXPECT_EQ(s.update_state, UpdateState::failed);
  EXPECT_EQ(s.status_text, "Klaida siunčiant kai kuriuos failus. Spauskite Atnaujinti / Taisyti.");
}

}  // namespace
}  // namespace varnholt
