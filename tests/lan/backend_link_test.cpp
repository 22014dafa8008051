#include <gtest/gtest.h>

#include <httplib.h>

#include <random>

#include "lan/backend_link.h"
#include "support/helpers.h"
#include "support/test_server.h"

namespace varnholt {
namespace {

// The backend drives sharing: the setting turns it on and off, the game
// running pauses the serving, a new installed release is announced on the
// same port. Seen from a neighbour on this machine (the group on the loopback
// interface, a port of this run's own).
TEST(BackendLink, SettingGameAndReleaseDriveTheSharing) {
  test::TempDir root;
  test::TestServer studio;  // answers nothing: the cycles end offline at once
  studio.serve("/api/launcher/manifest.json", 404, "");
  const BackendFolders folders = test::folders_in(root.path());
  LauncherBackend backend(studio.base(), folders, false);
  LauncherSettings s = backend.get_settings();
  s.lan_sharing = true;
  backend.update_settings(s);
  std::atomic<bool> game{false};
  backend.game_running = [&] { return game.load(); };
  {
    std::lock_guard<std::mutex> lock(backend.mutex);
    backend.installed_release = "1";
  }
  LanSharingOptions o;
  std::random_device rd;
  o.discovery.endpoint = {"239.255.77.31", static_cast<uint16_t>(40000 + rd() % 20000), "127.0.0.1"};
  o.discovery.poll_ms = 50;
  o.server.bind_address = "127.0.0.1";
  attach_lan_sharing(backend, o);

  const UdpHandle neighbour = udp_open(o.discovery.endpoint);
  ASSERT_NE(neighbour, kNoUdp);
  const std::string bytes = "object bytes";
  const std::string digest = test::sha256_hex_of(bytes);
  test::write_file(folders.base_dir / "obj", bytes);
  ASSERT_TRUE(backend.verified_objects.add(digest, folders.base_dir / "obj"));
  backend.start_background();

  auto heard = [&](const std::function<bool(const Announcement&)>& done) {
    std::string datagram, from;
    return test::wait_until([&] {
      Announcement a;
      return udp_receive(neighbour, 50, kMaxAnnouncementBytes, datagram, from) &&
             decode_announcement(datagram, a) && a.kind == Announcement::Kind::announce && done(a);
    });
  };
  uint16_t port = 0;
  ASSERT_TRUE(heard([&](const Announcement& a) {
    port = a.port;
    return a.release == "1" && a.objects == std::vector<std::string>{digest};
  })) << "on, it announces what it holds";
  auto status = [&] {
    const auto r = httplib::Client("127.0.0.1", port).Get("/objects/" + digest);
    return r ? r->status : 0;
  };
  ASSERT_EQ(status(), 200);

  game = true;
  ASSERT_TRUE(test::wait_until([&] { return status() == 503; })) << "paused while the game runs";
  game = false;
  ASSERT_TRUE(test::wait_until([&] { return status() == 200; }));

  {
    std::lock_guard<std::mutex> lock(backend.mutex);
    backend.installed_release = "2";
  }
  ASSERT_TRUE(heard([&](const Announcement& a) { return a.release == "2"; })) << "the new release is announced";
  EXPECT_EQ(status(), 200) << "on the same port";

  s.lan_sharing = false;
  backend.update_settings(s);
  ASSERT_TRUE(test::wait_until([&] { return status() == 0; })) << "off, nothing listens";
  udp_close(neighbour);
}

}  // namespace
}  // namespace varnholt
