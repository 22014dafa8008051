#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/launcher_backend.h"
#include "demo_server/demo_server.h"
#include "net/http_client.h"
#include "net/sha256.h"
#include "support/helpers.h"

extern char** environ;

namespace varnholt {
namespace {

using nlohmann::json;
using tools::DemoServer;
using tools::DemoServerOptions;

// A small content folder: a client build with a nested file, one note.
void make_content(const std::filesystem::path& c) {
  test::write_file(c / "client" / "VarnholtClient.exe", "demo client");
  test::write_file(c / "client" / "game_bundle" / "index.html", "<html></html>");
  test::write_file(c / "client" / "data" / "maps" / "žemė.pak", std::string(70000, 'z'));
  test::write_file(c / "banners" / "b.png", "PNGDATA");
  test::write_file(c / "notes.json",
                   R"({"notes": [{"version": "v1", "title": "Pirmas", "banner": "b.png", "highlights": ["a"]}]})");
  test::write_file(c / "outside.txt", "not to be served");
}

class DemoServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_content(root / "content");
    DemoServerOptions o;
    o.content = root / "content";
    o.pbkdf2_iterations = 1000;  // keeps the suite fast; the server's default is 210000
    server = std::make_unique<DemoServer>(o);
    std::string err;
    ASSERT_TRUE(server->start(&err)) << err;
  }
  HttpResult get(const std::string& path) { return http_get_string(server->base_url() + path, "", 5000); }
  HttpResult post(const std::string& path, const std::string& body) {
    return http_post_json(server->base_url() + path, body, "", 5000);
  }

  test::TempDir root;
  std::unique_ptr<DemoServer> server;
};

TEST_F(DemoServerTest, EndpointShapes) {
  HttpResult m = get("/api/launcher/manifest.json");
  ASSERT_TRUE(m.ok) << m.error;
  json doc = json::parse(m.body);
  EXPECT_EQ(doc["launcher_version"], "1.0.0");
  ASSERT_EQ(doc["files"].size(), 3u);
  for (const auto& f : doc["files"]) {
    const std::string path = f["path"];
    EXPECT_EQ(f["sha256"], sha256_file_hex(root / "content" / "client" / path)) << path;
    const std::string url = f["url"];
    EXPECT_EQ(url.rfind(server->base_url() + "/files/", 0), 0u) << url;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(http_get_bytes(url, bytes, 5000)) << url;
    EXPECT_EQ(bytes.size(), f["size"].get<size_t>()) << path;
  }

  json notes = json::parse(get("/api/launcher/patch-notes").body);
  ASSERT_EQ(notes["notes"].size(), 1u);
  EXPECT_EQ(notes["notes"][0]["banner_png_url"], server->base_url() + "/banners/b.png");
  EXPECT_EQ(get("/banners/b.png").body, "PNGDATA");

  json world = json::parse(get("/api/multiplayer/world").body);
  EXPECT_TRUE(world["online_count"].is_number_integer());
  EXPECT_TRUE(world["world_boss"]["alive"].is_boolean());
  EXPECT_EQ(world["players"].size(), world["online_count"].get<size_t>());
  const int64_t hp1 = world["world_boss"]["hp"];
  const int64_t hp2 = json::parse(get("/api/multiplayer/world").body)["world_boss"]["hp"];
  EXPECT_NE(hp1, hp2) << "the world moves between polls";
}

TEST_F(DemoServerTest, BadRequestsAreRefused) {
  EXPECT_FALSE(get("/files/../outside.txt").ok);
  EXPECT_FALSE(get("/files/%2e%2e/outside.txt").ok);
  EXPECT_EQ(get("/files/nothing.bin").status, 404);
  EXPECT_EQ(post("/api/auth/login", "{not json").status, 400);
  EXPECT_EQ(post("/api/auth/login", "[1,2]").status, 400);
  EXPECT_EQ(post("/api/auth/login", R"({"username": "a"})").status, 400);
  EXPECT_EQ(post("/api/auth/register", R"({"username": "abc", "password": "secret1"})").status, 400);
  EXPECT_EQ(post("/api/auth/login", std::string(200000, ' ')).status, 413);
  EXPECT_TRUE(get("/api/multiplayer/world").ok) << "still serving";
}

TEST_F(DemoServerTest, AccountRoundTripsKeepNoSecretInClear) {
  const std::string reg = R"({"email":"k@varnholt.lt","password":"Slaptas#123","username":"Kęstutis"})";
  HttpResult r = post("/api/auth/register", reg);
  ASSERT_EQ(r.status, 200) << r.body;
  json a = json::parse(r.body);
  EXPECT_TRUE(a["ok"].get<bool>());
  const std::string token = a["token"];
  EXPECT_EQ(token.size(), 64u) << "256 random bits in hex";
  EXPECT_EQ(a["username"], "Kęstutis");
  EXPECT_EQ(post("/api/auth/register", reg).status, 409);
  EXPECT_EQ(post("/api/auth/login", R"({"password":"wrong-one","username":"Kęstutis"})").status, 401);
  EXPECT_EQ(post("/api/auth/login", R"({"password":"x","username":"nobody"})").status, 401);
  HttpResult l = post("/api/auth/login", R"({"password":"Slaptas#123","username":"Kęstutis"})");
  ASSERT_EQ(l.status, 200);
  const std::string token2 = json::parse(l.body)["token"];
  EXPECT_NE(token2, token);
  HttpResult g = post("/api/auth/guest", "{}");
  ASSERT_EQ(g.status, 200);
  EXPECT_EQ(json::parse(g.body)["username"], "Guest");

  server->stop();
  std::string db;
  for (const auto& rel : test::list_files(root / "content")) {
    if (rel.rfind("accounts.sqlite", 0) == 0) db += test::read_file(root / "content" / rel);
  }
  ASSERT_FALSE(db.empty());
  for (const std::string& secret : {std::string("Slaptas#123"), token, token2}) {
    EXPECT_EQ(db.find(secret), std::string::npos) << "found in the database in the clear";
  }
}

TEST_F(DemoServerTest, UpdateCycleInstallsThenStaysQuietThenFollowsChanges) {
  BackendFolders f = test::folders_in(root.path());
  LauncherBackend b(server->base_url(), f, false);
  b.run_update_cycle(false);
  LauncherSnapshot s = b.get_snapshot();
  EXPECT_EQ(s.update_state, UpdateState::ready) << s.status_text;
  EXPECT_EQ(s.status_text, "Paruošta žaisti · Engine v687");
  EXPECT_EQ(test::read_file(f.base_dir / "data" / "maps" / "žemė.pak"), std::string(70000, 'z'));
  ASSERT_EQ(s.patch_notes.size(), 1u);
  EXPECT_EQ(b.take_pending_banners().size(), 1u);

  b.run_update_cycle(false);
  EXPECT_EQ(b.get_snapshot().status_text, "Paruošta žaisti · Engine v687 (visi failai naujausi)");

  test::write_file(root / "content" / "client" / "game_bundle" / "index.html", "<html>v2</html>");
  b.run_update_cycle(false);
  EXPECT_EQ(b.get_snapshot().status_text, "Paruošta žaisti · Engine v687");
  EXPECT_EQ(test::read_file(f.base_dir / "game_bundle" / "index.html"), "<html>v2</html>");

  std::string err;
  ASSERT_TRUE(b.login_guest(&err)) << err;
  EXPECT_EQ(b.get_settings().username, "Guest");
  ASSERT_EQ(post("/api/auth/register", R"({"email":"a@b.lt","password":"secret1","username":"Eglė"})").status, 200);
  ASSERT_TRUE(b.login_account("Eglė", "secret1", &err)) << err;
  EXPECT_EQ(b.get_settings().rsn, "Eglė");
  EXPECT_FALSE(b.get_settings().auth_token.empty());
}

// A free port on 127.0.0.1 for a server the test starts itself.
int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

TEST(PublishedRelease, UpdateCycleAgainstNginx) {
  test::TempDir root;
  make_content(root / "content");
  const int port = free_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto site = root / "site";
  ASSERT_EQ(test::run_and_wait(VARNHOLT_PUBLISH_TOOL,
                               {"--client", (root / "content" / "client").string(), "--base-url", base + "/", "--out",
                                site.string(), "--notes", (root / "content" / "notes.json").string(), "--banners",
                                (root / "content" / "banners").string(), "--asset-version", "690"},
                               root.path()),
            0);
  const auto conf = root / "nginx.conf";
  test::write_file(conf, "daemon off; master_process off; user root; error_log " + (root / "error.log").string() +
                             "; pid " + (root / "nginx.pid").string() +
                             ";\nevents {}\nhttp {\n  include /etc/nginx/mime.types;\n  access_log off;\n"
                             "  client_body_temp_path " + (root / "tmp").string() +
                             ";\n  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " +
                             site.string() +
                             ";\n    location /api/ { default_type application/json; }\n  }\n}\n");
  std::filesystem::create_directories(root / "tmp");
  std::vector<std::string> args = {"/usr/sbin/nginx", "-p", root.path().string(), "-c", conf.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  const bool up = test::wait_until([&] { return http_get_string(base + "/api/launcher/manifest.json", "", 500).ok; });
  if (up) {
    BackendFolders f = test::folders_in(root.path());
    LauncherBackend b(base, f, false);
    b.run_update_cycle(false);
    LauncherSnapshot s = b.get_snapshot();
    EXPECT_EQ(s.status_text, "Paruošta žaisti · Engine v690");
    EXPECT_TRUE(s.game_ready);
    EXPECT_EQ(test::read_file(f.base_dir / "data" / "maps" / "žemė.pak"), std::string(70000, 'z'));
    ASSERT_EQ(s.patch_notes.size(), 1u);
    EXPECT_EQ(s.patch_notes[0].banner_url, base + "/banners/b.png");
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(up) << test::read_file(root / "error.log");
}

}  // namespace
}  // namespace varnholt
