// Several processes of the real server on one PostgreSQL database, as they
// run behind a proxy: what one instance answered holds on every other, and
// one that is killed outright loses nothing it answered "OK".
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <sstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "demo_server/world_sim.h"
#include "net/http_client.h"
#include "support/helpers.h"
#include "support/postgresql_posix.h"

namespace varnholt {
namespace {

using nlohmann::json;

// A free loopback port (0 = any); -1 when `port` is taken.
int free_port(int port = 0) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A free port whose next two are free as well.
int three_free_ports() {
  for (;;) {
    const int p = free_port();
    if (p < 65534 && free_port(p + 1) > 0 && free_port(p + 2) > 0) return p;
  }
}

// One server process on the test's database.
struct Instance {
  bool start(const std::filesystem::path& content, const std::string& db, int attempts_per_minute = 0) {
    const int port = free_port();
    base = "http://127.0.0.1:" + std::to_string(port);
    if (!process.start(VARNHOLT_DEMO_SERVER,
                       {"--content", content.string(), "--port", std::to_string(port), "--db", db,
                        "--pbkdf2-iterations", "1000", "--workers", "32", "--max-connections-per-address", "0",
                        "--auth-attempts-per-minute", std::to_string(attempts_per_minute)},
                       content)) {
      return false;
    }
    return test::wait_until([&] { return http_get_string(base + "/api/health", "", 1000).status == 200; });
  }
  bool leads() const {
    const HttpResult r = http_get_string(base + "/api/health", "", 2000);
    return r.status == 200 && json::parse(r.body).value("leads_world", false);
  }
  std::string world() const { return http_get_string(base + "/api/multiplayer/world", "", 5000).body; }
  HttpResult post(const std::string& path, const std::string& body) const {
    return http_post_json(base + path, body, "", 10000);
  }

  std::string base;
  test::ChildProcess process;
};

std::string account(const std::string& name) {
  return json{{"username", name}, {"password", "secret1"}, {"email", "a@v.lt"}}.dump();
}

class SeveralInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db.ok()) << db.error();
    test::write_file(root / "content" / "notes.json", R"({"notes": []})");
  }
  test::TestDatabase db;
  test::TempDir root;
};

TEST_F(SeveralInstances, ShareAccountsSessionsLimitsAndOneWorld) {
  Instance a, b;
  ASSERT_TRUE(a.start(root / "content", db.uri(), 5));
  ASSERT_TRUE(b.start(root / "content", db.uri(), 5));

  const HttpResult reg = a.post("/api/auth/register", account("Austėja"));
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string token = json::parse(reg.body)["token"];
  const HttpResult in = b.post("/api/auth/login", account("Austėja"));
  ASSERT_EQ(in.status, 200) << "signed in on the other instance: " << in.body;
  const HttpResult checked = http_get_string(b.base + "/api/auth/session", token, 5000);
  ASSERT_EQ(checked.status, 200) << "the session from the first instance holds on the second";
  EXPECT_EQ(json::parse(checked.body)["username"], "Austėja");
  EXPECT_EQ(http_get_string(a.base + "/api/auth/session", std::string(64, 'a'), 5000).status, 401);

  // Five attempts a minute from this address, wherever they land.
  EXPECT_EQ(b.post("/api/auth/guest", "{}").status, 200);
  EXPECT_EQ(a.post("/api/auth/login", account("Austėja")).status, 200);
  EXPECT_EQ(b.post("/api/auth/login", R"({"username":"Austėja","password":"wrong-one"})").status, 401);
  const HttpResult limited = a.post("/api/auth/login", account("Austėja"));
  EXPECT_EQ(limited.status, 429) << "the sixth attempt, on either instance";

  // One instance advances the world, both answer with it.
  ASSERT_TRUE(test::wait_until([&] { return a.leads() != b.leads(); })) << "exactly one leads";
  const std::string first = a.world();
  ASSERT_TRUE(test::wait_until([&] { return a.world() != first && b.world() != first; })) << "the world moves on";
  EXPECT_TRUE(test::wait_until([&] { return a.world() == b.world(); }, std::chrono::seconds(5)))
      << "the same world from both within a tick";
  Instance& leader = a.leads() ? a : b;
  Instance& other = a.leads() ? b : a;
  const std::string before = other.world();
  leader.process.kill_hard();
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::wait_until([&] { return other.leads(); }, std::chrono::seconds(15)))
      << "the other instance takes the world over";
  const auto took = std::chrono::steady_clock::now() - killed;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(test::wait_until([&] { return other.world() != before; })) << "and the world goes on";
  EXPECT_TRUE(json::parse(other.world())["world_boss"].is_object());
}

// Registrations through both instances while one is killed with SIGKILL:
// every registration that was answered "OK" signs in afterwards.
TEST_F(SeveralInstances, KillingOneUnderLoadLosesNothingAnsweredOk) {
  Instance a, b;
  ASSERT_TRUE(a.start(root / "content", db.uri()));
  ASSERT_TRUE(b.start(root / "content", db.uri()));
  std::mutex mutex;
  std::vector<std::string> answered_ok;
  std::atomic<bool> done{false};
  std::atomic<int> errors_on_b{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; !done; ++i) {
        const std::string name = "Žaidėjas" + std::to_string(t) + "-" + std::to_string(i);
        const Instance& to = (i + t) % 2 ? a : b;
        const HttpResult r = to.post("/api/auth/register", account(name));
        if (r.status == 200) {
          std::lock_guard<std::mutex> lock(mutex);
          answered_ok.push_back(name);
        } else if (&to == &b) {
          ++errors_on_b;
        }
        http_get_string(to.base + "/api/multiplayer/world", "", 2000);
      }
    });
  }
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return answered_ok.size();
  };
  ASSERT_TRUE(test::wait_until([&] { return count() >= 40; }));
  a.process.kill_hard();
  const size_t at_kill = count();
  EXPECT_TRUE(test::wait_until([&] { return count() >= at_kill + 40; })) << "the other instance carries on";
  done = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(errors_on_b.load(), 0);
  for (const std::string& name : answered_ok) {
    const HttpResult r = b.post("/api/auth/login", account(name));
    EXPECT_EQ(r.status, 200) << name << " was answered OK but is gone: " << r.body;
  }
}

// The README's deployment on this machine (tools/demo_server/deploy): nginx
// serves the release tree itself and passes the account calls and the world
// feed to two instances; one of them killed is not seen by the clients.
TEST_F(SeveralInstances, BehindNginxAnInstanceThatDiesIsNotSeen) {
  const int port = three_free_ports();
  test::write_file(root / "www" / "api" / "launcher" / "manifest.json", R"({"served_by":"nginx"})");
  test::ChildProcess deploy;
  ASSERT_TRUE(deploy.start(VARNHOLT_DEPLOY_START,
                           {VARNHOLT_DEMO_SERVER, (root / "content").string(), (root / "www").string(),
                            (root / "deploy").string(), std::to_string(port), db.uri(), "--pbkdf2-iterations", "1000",
                            "--workers", "64"},
                           root.path()));
  ASSERT_TRUE(test::wait_until([&] { return !test::read_file(root / "deploy" / "pids").empty(); }))
      << test::read_file(root / "deploy" / "instance-1.log") << test::read_file(root / "deploy" / "instance-2.log")
      << test::read_file(root / "deploy" / "error.log");
  std::vector<pid_t> pids;
  {
    std::istringstream in(test::read_file(root / "deploy" / "pids"));
    for (pid_t p; in >> p;) pids.push_back(p);
  }
  ASSERT_EQ(pids.size(), 3u);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(http_get_string(base + "/api/launcher/manifest.json", "", 5000).body, R"({"served_by":"nginx"})");
  ASSERT_EQ(http_post_json(base + "/api/auth/register", account("Gabija"), "", 10000).status, 200);
  ::kill(pids[0], SIGKILL);
  // A request that reaches an instance as it dies gets 502 (a sign-in is
  // never sent twice); once it is gone, nginx goes to the other.
  const std::string first = "http://127.0.0.1:" + std::to_string(port + 1);
  ASSERT_TRUE(test::wait_until([&] { return http_get_string(first + "/api/health", "", 1000).status == 0; }));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(http_post_json(base + "/api/auth/login", account("Gabija"), "", 10000).status, 200) << i;
    EXPECT_EQ(http_get_string(base + "/api/multiplayer/world", "", 5000).status, 200) << i;
  }
  ::kill(pids[1], SIGTERM);
  ::kill(pids[2], SIGTERM);
}

// A new leader carries on from the last save: the restored world is the
// world that was saved, step for step.
TEST(WorldSim, ARestoredWorldCarriesOnExactlyAsTheOriginal) {
  tools::WorldSim original(11);
  original.advance(500);  // past a boss kill and a respawn
  tools::WorldSim restored(99);
  ASSERT_TRUE(restored.restore(original.state()));
  EXPECT_EQ(restored.feed(), original.feed());
  original.advance(120);
  restored.advance(120);
  EXPECT_EQ(restored.feed(), original.feed());
  EXPECT_EQ(restored.state(), original.state());
  const std::string kept = restored.state();
  for (const std::string& bad : {std::string("{}"), std::string("not json"), std::string(R"({"rng":"1 2 3"})")}) {
    EXPECT_FALSE(restored.restore(bad)) << bad;
  }
  EXPECT_EQ(restored.state(), kept) << "a bad state changes nothing";
}

}  // namespace
}  // namespace varnholt
