// The update cycle of a launcher that trusts a release key, against a loopback
// server that plays each attack on the manifest. A refused manifest must leave
// the disk as it was and fetch no client file and no launcher.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/launcher_backend.h"
#include "core/update/release_state.h"
#include "support/helpers.h"
#include "support/release_keys.h"
#include "support/test_server.h"

namespace varnholt {
namespace {

using Json = nlohmann::json;
using namespace std::chrono;

const std::string kNewBytes = "new client data";

std::string expiry(seconds from_now) {
  return format_rfc3339_utc(floor<seconds>(system_clock::now()) + from_now);
}

// A loopback server whose manifest and signature file the test sets.
class SignedSite {
 public:
  SignedSite() {
    server.get("/api/launcher/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      res.set_content(manifest, "application/json");
    });
    server.get("/api/launcher/manifest.json.sig", [this](const httplib::Request&, httplib::Response& res) {
      if (trickle_sig) {
        // A byte every 200 ms, for as long as the client reads.
        res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
          if (!trickle_sig) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          return sink.write(" ", 1);
        });
        return;
      }
      if (stall_sig) {
        // The first bytes, then nothing until released (a stall before the
        // headers cannot be ended under Wine's WinHTTP).
        res.set_chunked_content_provider("application/json", [this](size_t offset, httplib::DataSink& sink) {
          if (offset == 0) return sink.write("{\"key_id\": ", 11);
          server.wait_for_release();
          return false;
        });
        return;
      }
      std::lock_guard<std::mutex> lock(m);
      res.status = sig_status;
      res.set_content(sig, "application/json");
    });
    server.get(R"(/(files|launcher)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      res.set_content(req.matches[1] == "files" ? file_bytes : launcher_bytes, "application/octet-stream");
    });
  }
  // A manifest offering data/a.pak with `digest_of`'s digest, plus `extra` members.
  std::string manifest_json(const Json& extra, const std::string& digest_of = kNewBytes) const {
    Json m = {{"asset_version", "700"},
              {"files", Json::array({{{"path", "data/a.pak"},
                                      {"url", server.url("/files/a.pak")},
                                      {"size", digest_of.size()},
                                      {"sha256", test::sha256_hex_of(digest_of)}}})}};
    m.update(extra);
    return m.dump();
  }
  std::string release(uint64_t n, seconds expires_in = hours(24)) const {
    return manifest_json({{"release", n}, {"expires", expiry(expires_in)}});
  }
  void serve(const std::string& text, const std::string& signature, int status = 200) {
    std::lock_guard<std::mutex> lock(m);
    manifest = text;
    sig = signature;
    sig_status = status;
  }
  size_t payload_requests() const {
    return server.requests_to("/files/").size() + server.requests_to("/launcher/").size();
  }

  mutable std::mutex m;
  std::string manifest, sig;
  int sig_status = 200;
  std::atomic<bool> trickle_sig{false};  // the signature never ends: one byte at a time
  std::atomic<bool> stall_sig{false};  // the signature stalls in mid-body until server.release()
  std::string file_bytes = kNewBytes, launcher_bytes = "launcher";
  test::TestServer server;  // last: stopped before the members its handlers use
};

// An installed launcher trusting the studio key, with an older data/a.pak.
// `highest` is a release number kept the way older launchers kept it.
struct Install {
  explicit Install(const SignedSite& site, bool client = true, uint64_t highest = 0) {
    folders = test::folders_in(root.path());
    if (client) {
      test::write_file(folders.base_dir / "VarnholtClient.exe", "client");
      test::write_file(folders.base_dir / "game_bundle" / "index.html", "<html></html>");
    }
    test::write_file(folders.base_dir / "data" / "a.pak", "old");
    point_at(site);
    if (highest) {
      test::write_file(folders.config_dir / "release_state.json",
                       "{\"highest_release\": " + std::to_string(highest) + "}\n");
    }
  }
  // The same installation started against another server.
  void point_at(const SignedSite& site) {
    backend = std::make_unique<LauncherBackend>(site.server.base(), folders, false);
    backend->trust = test::anchor_trusting(test::kStudioKey);
  }
  std::map<std::string, std::string> disk() const {
    std::map<std::string, std::string> out;
    for (const auto& f : test::list_files(root.path())) out[f] = test::read_file(root / f);
    return out;
  }
  LauncherSnapshot cycle() {
    backend->run_update_cycle(false);
    return backend->get_snapshot();
  }
  test::TempDir root;
  BackendFolders folders;
  std::unique_ptr<LauncherBackend> backend;
};

TEST(SignedUpdate, EachAttackOnTheManifestIsRefusedWithoutTouchingAnything) {
  SignedSite site;
  const std::string good = site.release(5);
  const std::string good_sig = test::sign_for_test(test::kStudioKey, good);
  std::string altered = good;
  altered.replace(altered.find("700"), 3, "701");
  const std::string other = site.release(5, hours(48));
  const std::string expired = site.release(5, -minutes(30));
  const std::string replay = site.release(4);
  const std::string too_long = site.release(5, kMaxValidity + hours(2));
  const std::string no_release = site.manifest_json({{"expires", expiry(hours(24))}});
  // A self-update offered by a refused manifest would show as a request.
  const std::string with_launcher = site.manifest_json(
      Json{{"release", 5}, {"expires", expiry(hours(24))}, {"launcher_version", "2.0.0"},
           {"launcher_exe_url", site.server.url("/launcher/VarnholtLauncher.exe")}});

  const std::string bad_sig = "Paruošta žaisti (atnaujinimas atmestas: netinkamas parašas)";
  struct Case {
    const char* what;
    std::string manifest;
    std::string sig;
    int sig_status;
    uint64_t highest;
    std::string status;
  };
  const Case cases[] = {
      {"one byte of the manifest changed", altered, good_sig, 200, 0, bad_sig},
      {"signed by an untrusted key", good, test::sign_for_test(test::kOtherKey, good), 200, 0, bad_sig},
      {"no signature file", good, "", 404, 0, bad_sig},
      {"an empty signature file", good, "", 200, 0, bad_sig},
      {"a truncated signature file", good, good_sig.substr(0, good_sig.size() - 12), 200, 0, bad_sig},
      {"a garbage signature file", good, std::string(200, '\x7f'), 200, 0, bad_sig},
      {"the signature of another manifest", good, test::sign_for_test(test::kStudioKey, other), 200, 0, bad_sig},
      {"a self-update offered with a bad signature", with_launcher, good_sig, 200, 0, bad_sig},
      {"an older release (replay)", replay, test::sign_for_test(test::kStudioKey, replay), 200, 5,
       "Paruošta žaisti (atnaujinimas atmestas: senesnė laida)"},
      {"an expired manifest", expired, test::sign_for_test(test::kStudioKey, expired), 200, 0,
       "Paruošta žaisti (atnaujinimas atmestas: pasibaigęs galiojimas)"},
      {"an expiry further ahead than any renewal sets", too_long, test::sign_for_test(test::kStudioKey, too_long), 200,
       0, "Paruošta žaisti (atnaujinimas atmestas: per ilgas galiojimas)"},
      {"a signed manifest that names no release", no_release, test::sign_for_test(test::kStudioKey, no_release), 200,
       3, bad_sig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    site.serve(c.manifest, c.sig, c.sig_status);
    Install install(site, true, c.highest);
    const auto before = install.disk();
    const size_t payload_before = site.payload_requests();
    const LauncherSnapshot s = install.cycle();
    EXPECT_EQ(s.status_text, c.status);
    EXPECT_EQ(s.update_state, UpdateState::ready);
    EXPECT_TRUE(s.game_ready);
    EXPECT_FALSE(s.launcher_update_started);
    EXPECT_EQ(install.disk(), before);
    EXPECT_EQ(site.payload_requests(), payload_before);
  }
}

TEST(SignedUpdate, WithoutAnInstalledClientARefusalFails) {
  SignedSite site;
  const std::string expired = site.release(5, -hours(2));
  const std::string replay = site.release(2);
  struct Case {
    std::string manifest;
    std::string sig;
    uint64_t highest;
    std::string status;
  };
  const Case cases[] = {
      {site.release(5), "", 0, "Atnaujinimas atmestas: netinkamas manifest.json parašas"},
      {replay, test::sign_for_test(test::kStudioKey, replay), 3, "Atnaujinimas atmestas: senesnė laida"},
      {expired, test::sign_for_test(test::kStudioKey, expired), 0, "Atnaujinimas atmestas: pasibaigęs galiojimas"},
  };
  for (const Case& c : cases) {
    site.serve(c.manifest, c.sig);
    Install install(site, false, c.highest);
    const auto before = install.disk();
    const LauncherSnapshot s = install.cycle();
    EXPECT_EQ(s.status_text, c.status);
    EXPECT_EQ(s.update_state, UpdateState::failed);
    EXPECT_FALSE(s.game_ready);
    EXPECT_EQ(install.disk(), before);
  }
  EXPECT_EQ(site.payload_requests(), 0u);
}

TEST(SignedUpdate, AcceptsTheSameOrANewerReleaseAndOneExpiringWithinTheSkew) {
  SignedSite site;
  struct Case {
    const char* what;
    uint64_t highest;
    uint64_t release;
    seconds expires_in;
    uint64_t highest_after;
  };
  const Case cases[] = {
      {"the same release again", 5, 5, hours(24), 5},
      {"a newer release", 5, 6, hours(24), 6},
      {"the first release seen", 0, 1, hours(24), 1},
      {"expired less than the skew ago", 0, 1, -minutes(2), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = site.release(c.release, c.expires_in);
    site.serve(text, test::sign_for_test(test::kStudioKey, text));
    Install install(site, true, c.highest);
    const LauncherSnapshot s = install.cycle();
    EXPECT_EQ(s.status_text, "Paruošta žaisti · Engine v700");
    EXPECT_EQ(test::read_file(install.folders.base_dir / "data" / "a.pak"), kNewBytes);
    EXPECT_EQ(load_highest_release(install.folders.config_dir), c.highest_after);
  }
}

TEST(SignedUpdate, AKeyOfARotationIsAcceptedWhileTheLauncherTrustsIt) {
  SignedSite site;
  const std::string text = site.release(1);
  site.serve(text, test::sign_for_test(test::kOtherKey, text));
  Install both(site);
  both.backend->trust = trust_anchor_from_pems({test::kStudioKey.public_pem, test::kOtherKey.public_pem});
  EXPECT_EQ(both.cycle().status_text, "Paruošta žaisti · Engine v700");
  Install studio_only(site);
  EXPECT_EQ(studio_only.cycle().status_text, "Paruošta žaisti (atnaujinimas atmestas: netinkamas parašas)");
}

TEST(SignedUpdate, TheDigestChecksStayInForceForASignedManifest) {
  SignedSite site;
  site.file_bytes = "served bytes that are not the signed ones";
  const std::string text = site.release(1);
  site.serve(text, test::sign_for_test(test::kStudioKey, text));
  Install install(site);
  const LauncherSnapshot s = install.cycle();
  EXPECT_EQ(s.status_text, "Klaida siunčiant kai kuriuos failus. Spauskite Atnaujinti / Taisyti.");
  EXPECT_EQ(test::read_file(install.folders.base_dir / "data" / "a.pak"), "old");
}

TEST(SignedUpdate, ALauncherWithoutKeysTakesAnUnsignedManifestAndAsksForNoSignature) {
  SignedSite site;
  site.serve(site.manifest_json(Json::object()), "", 404);
  Install install(site);
  install.backend->trust = TrustAnchor{};
  const LauncherSnapshot s = install.cycle();
  EXPECT_EQ(s.status_text, "Paruošta žaisti · Engine v700");
  EXPECT_EQ(test::read_file(install.folders.base_dir / "data" / "a.pak"), kNewBytes);
  EXPECT_TRUE(site.server.requests_to("/api/launcher/manifest.json.sig").empty());
  EXPECT_FALSE(test::exists(install.folders.config_dir / "release_state.json"));
}

// A release number stands for one manifest: a server that signs other content
// under the number a player already has is refused; a renewal of the same
// release (only "expires" differs) is taken.
TEST(SignedUpdate, ANumberAlreadyTakenIsRefusedForOtherContentButARenewalIsTaken) {
  SignedSite site;
  const std::string first = site.release(5);
  site.serve(first, test::sign_for_test(test::kStudioKey, first));
  Install install(site);
  ASSERT_EQ(install.cycle().status_text, "Paruošta žaisti · Engine v700");

  site.file_bytes = "the buggy build again";
  const std::string other = site.manifest_json({{"release", 5}, {"expires", expiry(hours(24))}}, site.file_bytes);
  site.serve(other, test::sign_for_test(test::kStudioKey, other));
  const auto before = install.disk();
  const size_t payload_before = site.payload_requests();
  EXPECT_EQ(install.cycle().status_text, "Paruošta žaisti (atnaujinimas atmestas: laidos numeris jau panaudotas)");
  EXPECT_EQ(install.disk(), before);
  EXPECT_EQ(site.payload_requests(), payload_before);

  const std::string renewed = site.release(5, hours(24 * 40));
  ASSERT_NE(renewed, first);
  site.serve(renewed, test::sign_for_test(test::kStudioKey, renewed));
  EXPECT_EQ(install.cycle().status_text, "Paruošta žaisti · Engine v700 (visi failai naujausi)");
}

// The floor survives a configuration folder that loses its state, and a
// state that cannot be written is said, not passed over.
TEST(SignedUpdate, ALostOrCorruptStateStillRefusesAnOlderRelease) {
  SignedSite site;
  const std::string r5 = site.release(5), r4 = site.release(4);
  const std::string older = "Paruošta žaisti (atnaujinimas atmestas: senesnė laida)";
  const std::string note = " · nepavyko įrašyti laidos būsenos";
  const std::filesystem::path state_file = "release_state.json";
  struct Case {
    const char* what;
    std::function<void(const BackendFolders&)> before_first;  // before release 5 is taken
    std::function<void(const BackendFolders&)> damage;         // after
    std::string first_status;
    std::string replay_status;
  };
  const Case cases[] = {
      {"the state removed", nullptr,
       [&](const BackendFolders& f) { std::filesystem::remove(f.config_dir / state_file); },
       "Paruošta žaisti · Engine v700", older},
      {"the state truncated", nullptr,
       [&](const BackendFolders& f) {
         const std::string text = test::read_file(f.config_dir / state_file);
         test::write_file(f.config_dir / state_file, text.substr(0, text.size() / 2));
       },
       "Paruošta žaisti · Engine v700", older},
      {"the state overwritten", nullptr,
       [&](const BackendFolders& f) { test::write_file(f.config_dir / state_file, "{\"highest_release\": 0}"); },
       "Paruošta žaisti · Engine v700", older},
      {"the state cannot be written",
       [&](const BackendFolders& f) { std::filesystem::create_directories(f.config_dir / state_file / "x"); }, nullptr,
       "Paruošta žaisti · Engine v700" + note, older},
      // The kept copy counts only while its signature holds.
      {"the state removed and the kept copy altered", nullptr,
       [&](const BackendFolders& f) {
         std::filesystem::remove(f.config_dir / state_file);
         const auto copy = f.base_dir / ".varnholt_release" / "manifest.json";
         std::string text = test::read_file(copy);
         text.replace(text.find("\"release\":5"), 11, "\"release\":1");
         test::write_file(copy, text);
       },
       "Paruošta žaisti · Engine v700", "Paruošta žaisti · Engine v700 (visi failai naujausi)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Install install(site);
    if (c.before_first) c.before_first(install.folders);
    site.serve(r5, test::sign_for_test(test::kStudioKey, r5));
    EXPECT_EQ(install.cycle().status_text, c.first_status);
    if (c.damage) c.damage(install.folders);
    site.serve(r4, test::sign_for_test(test::kStudioKey, r4));
    EXPECT_EQ(install.cycle().status_text, c.replay_status);
  }
}

// Each server keeps its own count: a player who took release 2 from one
// server can use another server signed with the same key that is at release
// 1, and the first server's count stays. An older launcher's single number
// goes to the first server seen.
TEST(SignedUpdate, EachServerKeepsItsOwnReleaseCount) {
  SignedSite a, b;
  const std::string a2 = a.release(2), a1 = a.release(1), b1 = b.release(1);
  Install install(a, true, 2);
  a.serve(a2, test::sign_for_test(test::kStudioKey, a2));
  EXPECT_EQ(install.cycle().status_text, "Paruošta žaisti · Engine v700");

  b.serve(b1, test::sign_for_test(test::kStudioKey, b1));
  install.point_at(b);
  EXPECT_EQ(install.cycle().status_text, "Paruošta žaisti · Engine v700 (visi failai naujausi)");

  a.serve(a1, test::sign_for_test(test::kStudioKey, a1));
  install.point_at(a);
  EXPECT_EQ(install.cycle().status_text, "Paruošta žaisti (atnaujinimas atmestas: senesnė laida)");
}

// A signature file that does not come is no answer, as a manifest that does
// not come: the offline outcome, never "netinkamas parašas". A 404 is an
// answer: the release has no signature.
TEST(SignedUpdate, ASignatureThatDoesNotComeIsTheOfflineOutcome) {
  SignedSite site;
  const std::string text = site.release(1);
  struct Case {
    int status;
    bool client;
    std::string outcome;
  };
  const Case cases[] = {
      {500, true, "Paruošta žaisti (Offline talpykla)"},
      {503, false, "Nepavyko pasiekti serverio (HTTP 503). Patikrinkite ryšį."},
      {404, true, "Paruošta žaisti (atnaujinimas atmestas: netinkamas parašas)"},
      {404, false, "Atnaujinimas atmestas: netinkamas manifest.json parašas"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    site.serve(text, test::sign_for_test(test::kStudioKey, text), c.status);
    Install install(site, c.client);
    const auto before = install.disk();
    const LauncherSnapshot s = install.cycle();
    EXPECT_EQ(s.status_text, c.outcome);
    EXPECT_EQ(s.update_state, c.client ? UpdateState::ready : UpdateState::failed);
    EXPECT_EQ(install.disk(), before);
  }
  EXPECT_EQ(site.payload_requests(), 0u);
}

#ifdef _WIN32
// Closing the request handle ends a blocking WinHTTP call on Windows; under
// Wine it does not, and the call returns at its receive time-out (10 s).
constexpr seconds kCancelledSignatureWait{30};
#else
// Well within the request's own deadline, which would end it too.
constexpr seconds kCancelledSignatureWait{kSignatureDeadlineMs / 2000};
#endif

// A signature request that stalls ends with the player's cancel and with the
// launcher's stop, as the manifest request does.
TEST(SignedUpdate, AStalledSignatureEndsOnCancelAndOnStop) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "cancel");
    SignedSite site;
    const std::string text = site.release(1);
    site.serve(text, test::sign_for_test(test::kStudioKey, text));
    site.stall_sig = true;
    Install install(site);
    std::atomic<bool> done{false};
    std::thread cycle([&] {
      install.backend->run_update_cycle(false);
      done = true;
    });
    EXPECT_TRUE(test::wait_until([&] { return !site.server.requests_to("/api/launcher/manifest.json.sig").empty(); }));
    (stop ? install.backend->stop_requested : install.backend->cancel_requested) = true;
    const bool ended = test::wait_until([&] { return done.load(); }, kCancelledSignatureWait);
    EXPECT_TRUE(ended) << "the stalled signature request held the cycle";
    site.server.release();
    cycle.join();
    EXPECT_EQ(install.backend->get_snapshot().status_text, "Atnaujinimas sustabdytas.");
    EXPECT_EQ(site.payload_requests(), 0u);
  }
}

// A signature file that trickles for ever is cut at the request's deadline:
// the cycle ends offline, never held by the server.
TEST(SignedUpdate, ATricklingSignatureEndsAtItsDeadline) {
  SignedSite site;
  const std::string text = site.release(1);
  site.serve(text, test::sign_for_test(test::kStudioKey, text));
  site.trickle_sig = true;
  Install install(site);
  std::atomic<bool> done{false};
  std::thread cycle([&] {
    install.backend->run_update_cycle(false);
    done = true;
  });
  const bool ended = test::wait_until([&] { return done.load(); }, milliseconds(kSignatureDeadlineMs) + seconds(20));
  EXPECT_TRUE(ended) << "the trickling signature held the cycle past its deadline";
  site.trickle_sig = false;
  cycle.join();
  EXPECT_EQ(install.backend->get_snapshot().status_text, "Paruošta žaisti (Offline talpykla)");
  EXPECT_EQ(site.payload_requests(), 0u);
}

// The self-update of a launcher with a key, in a child process as installed.
TEST(SignedUpdate, ASignedLauncherEntryMustMatchTheDownloadedLauncher) {
  SignedSite site;
  site.launcher_bytes = test::read_file(VARNHOLT_RECORDING_CLIENT);
  test::TempDir root;
  const auto dir = root / "launcher";
  const auto exe = dir / "VarnholtLauncher.exe";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(VARNHOLT_CYCLE_RUNNER, exe);
  const std::string old_bytes = test::read_file(exe);
  test::write_file(root / "studio.pub.pem", test::kStudioKey.public_pem);
  auto offer = [&](uint64_t release, const std::string& digest) {
    Json m = {{"release", release},
              {"expires", expiry(hours(24))},
              {"launcher_version", "2.0.0"},
              {"launcher_exe_url", site.server.url("/launcher/VarnholtLauncher.exe")},
              {"files", Json::array({{{"path", "VarnholtLauncher.exe"}, {"sha256", digest}}})}};
    const std::string text = m.dump();
    site.serve(text, test::sign_for_test(test::kStudioKey, text));
  };
  offer(1, test::sha256_hex_of("another launcher"));
  EXPECT_EQ(test::run_and_wait(exe, {site.server.base(), "--trust", (root / "studio.pub.pem").string()}, root.path()), 3)
      << "the cycle went on without the new launcher";
  EXPECT_EQ(test::read_file(exe), old_bytes);

  offer(2, test::sha256_hex_of(site.launcher_bytes));
  EXPECT_EQ(test::run_and_wait(exe, {site.server.base(), "--trust", (root / "studio.pub.pem").string()}, root.path()), 0);
  EXPECT_EQ(test::read_file(exe), site.launcher_bytes);
}

}  // namespace
}  // namespace varnholt
