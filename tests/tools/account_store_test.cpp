// The account store's behaviours, each run against SQLite and against the
// PostgreSQL server of the test run: both engines must keep the same rules.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>
#include <vector>

#include "demo_server/account_store.h"
#include "demo_server/demo_server.h"
#include "net/http_client.h"
#include "support/helpers.h"
#include "support/postgresql_posix.h"

namespace varnholt {
namespace {

using tools::AccountStore;
using tools::AuthOutcome;
using tools::Session;

// Holds the account store to one set of rules on SQLite and PostgreSQL through a fixture
// parameterised by engine, then checks points peculiar to each engine in plain tests. Fixture
// tests adjust `settings` before the open() that is to use them, and often open two stores on one
// database to see what instances share. The stores read their time from the fixture's `now`, so a
// test ages sessions and refills attempts by adding seconds to it. The last test goes through HTTP
// instead: clients keep signing in while the server's database is cut off and restored.
enum class Engine { sqlite, postgresql };

// Stores are locals of the test bodies, so they close before the fixture drops the database, the
// folder and the clock they read.
class StoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::postgresql) {
      db = std::make_unique<test::TestDatabase>();
      // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
      // database that did not come up.
      ASSERT_TRUE(db->ok()) << db->error();
    }
    settings.pbkdf2_iterations = 1000;  // the server's default is 210000
    // Reads through `this` at each call, so a change to `now` reaches stores that are already
    // open. The value is atomic because stores are also used from several threads at once.
    settings.now = [this] { return now.load(); };
  }
  // The same address for the whole test: a second open() finds the data of the first.
  std::string database() const {
    return GetParam() == Engine::postgresql ? db->uri() : "sqlite:" + (root / "accounts.sqlite").string();
  }
  // Gives null after a non-fatal failure when the store cannot be opened, since ASSERT_* cannot be
  // used in a function that returns a value. The caller has to check the pointer before using it.
  std::unique_ptr<AccountStore> open() {
    std::string err;
    auto s = tools::open_account_store(database(), settings, &err);
    EXPECT_TRUE(s) << err;
    return s;
  }
  // Counts rows behind the store's back, so expired sessions that session() already refuses still
  // show until they are swept. A failure on the SQLite side gives -1, which no expected count
  // matches.
  int64_t session_rows() {
    if (db) return std::stoll(db->query("SELECT count(*) FROM sessions"));
    sqlite3* h = nullptr;
    int64_t n = -1;
    if (sqlite3_open((root / "accounts.sqlite").c_str(), &h) == SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(h, "SELECT count(*) FROM sessions", -1, &s, nullptr) == SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW) {
        n = sqlite3_column_int64(s, 0);
      }
      // The statement has to go before the connection, or sqlite3_close() refuses with
      // SQLITE_BUSY. After a failed prepare the pointer is null, which finalize accepts.
      sqlite3_finalize(s);
    }
    // Needed after a failed open too: SQLite usually hands out a handle even then.
    sqlite3_close(h);
    return n;
  }

  test::TempDir root;
  std::unique_ptr<test::TestDatabase> db;
  tools::StoreSettings settings;
  std::atomic<int64_t> now{1'800'000'000};
};

TEST_P(StoreTest, AccountsFollowOneSetOfRules) {
  auto store = open();
  ASSERT_TRUE(store);
  Session s;
  ASSERT_EQ(store->register_account("Rūta", "r@v.lt", "secret1", s), AuthOutcome::ok);
  EXPECT_EQ(s.token.size(), 64u);
  EXPECT_EQ(s.username, "Rūta");
  struct Case {
    const char* name;
    const char* email;
    const char* password;
    AuthOutcome expected;
  };
  const Case cases[] = {
      {"Rūta", "x@v.lt", "secret2", AuthOutcome::name_taken},
      {"rūta", "x@v.lt", "secret2", AuthOutcome::name_taken},  // ASCII letters fold: r = R
      {"RŪTA", "x@v.lt", "secret2", AuthOutcome::ok},          // other letters do not: Ū ≠ ū
      {"rŪta", "x@v.lt", "secret3", AuthOutcome::name_taken},
      {"ab", "x@v.lt", "secret2", AuthOutcome::bad_input},
      {"abcdefghijklmnopqrstuvwxyzabcdefg", "x@v.lt", "secret2", AuthOutcome::bad_input},  // 33 bytes
      {"tab\there", "x@v.lt", "secret2", AuthOutcome::bad_input},
      {"Milda", "x@v.lt", "five5", AuthOutcome::bad_input},
      {"Milda", "no-at-sign", "secret2", AuthOutcome::bad_input},
      {"x'); DROP TABLE a;--", "x@v.lt", "secret2", AuthOutcome::ok},  // kept as a name, nothing more
  };
  for (const Case& c : cases) {
    Session out;
    EXPECT_EQ(store->register_account(c.name, c.email, c.password, out), c.expected) << c.name;
  }
  Session in;
  // "RŪTA" was created in the table above with secret2, so the first account's password must not
  // open it.
  EXPECT_EQ(store->login("RŪTA", "secret1", in), AuthOutcome::wrong_password) << "another account";
  // Folding only ASCII letters turns both "RūTA" and "Rūta" into "rūta", so this reaches the first
  // account.
  ASSERT_EQ(store->login("RūTA", "secret1", in), AuthOutcome::ok);
  EXPECT_EQ(in.username, "Rūta") << "the stored spelling";
  EXPECT_EQ(in.account_id, s.account_id);
  EXPECT_NE(in.token, s.token);
  EXPECT_EQ(store->login("Rūta", "secret2", in), AuthOutcome::wrong_password);
  // An unknown name gets the same outcome as a wrong password, so the answer does not tell which
  // names exist.
  EXPECT_EQ(store->login("nobody", "secret1", in), AuthOutcome::wrong_password);
  EXPECT_EQ(store->login("", "secret1", in), AuthOutcome::bad_input);
  ASSERT_EQ(store->login("x'); DROP TABLE a;--", "secret2", in), AuthOutcome::ok);
  // The store's schema survives a reopen, with its accounts.
  store.reset();
  store = open();
  ASSERT_TRUE(store);
  ASSERT_EQ(store->login("rŪTA", "secret2", in), AuthOutcome::ok);
  EXPECT_EQ(in.username, "RŪTA");
}

TEST_P(StoreTest, SessionsAreFoundByTokenUntilTheyExpire) {
  settings.lifetimes.guest = std::chrono::hours(24);
  settings.lifetimes.account = std::chrono::hours(24 * 30);
  auto store = open();
  ASSERT_TRUE(store);
  const int64_t day = 86400;
  Session reg, guest, found;
  ASSERT_EQ(store->register_account("Eglė", "e@v.lt", "secret1", reg), AuthOutcome::ok);
  ASSERT_EQ(store->guest(guest), AuthOutcome::ok);
  EXPECT_EQ(guest.username, "Guest");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(guest.account_id.rfind("guest-", 0), 0u);
  ASSERT_EQ(store->session(reg.token, found), AuthOutcome::ok);
  EXPECT_EQ(found.account_id, reg.account_id);
  EXPECT_EQ(found.username, "Eglė");
  ASSERT_EQ(store->session(guest.token, found), AuthOutcome::ok);
  EXPECT_EQ(found.display_name, guest.display_name);
  EXPECT_EQ(found.username, "Guest");
  std::string other = reg.token;
  // Swaps in a character that surely differs, so the token keeps its length but is no longer the
  // one issued.
  other[0] = other[0] == 'a' ? 'b' : 'a';
  for (const std::string& bad : {other, std::string(), reg.token.substr(1), std::string("' OR 1=1 --"), std::string(64, 'Z')}) {
    EXPECT_EQ(store->session(bad, found), AuthOutcome::unknown_session) << bad;
  }
  EXPECT_EQ(session_rows(), 2);

  // 86399 s into a guest lifetime of 86400 s: the last second in which the session is valid, and
  // nothing to sweep yet.
  now += day - 1;
  EXPECT_EQ(store->session(guest.token, found), AuthOutcome::ok);
  EXPECT_EQ(store->remove_expired(), 0);
  // At exactly 86400 s the session is over. It is refused before its row is removed, so expiry
  // does not depend on a sweep having run.
  now += 1;
  EXPECT_EQ(store->session(guest.token, found), AuthOutcome::unknown_session) << "a day old, row or no row";
  EXPECT_EQ(store->session(reg.token, found), AuthOutcome::ok);
  EXPECT_EQ(store->remove_expired(), 1);
  EXPECT_EQ(session_rows(), 1);

  // Issuing sessions sweeps as well, without anyone calling remove_expired.
  now += 30 * day;
  // Now 31 days after registration, past the 30 days of an account session.
  EXPECT_EQ(store->session(reg.token, found), AuthOutcome::unknown_session);
  ASSERT_EQ(store->login("Eglė", "secret1", found), AuthOutcome::ok);
  EXPECT_EQ(session_rows(), 1) << "the 30-day-old account session is gone, the new one stays";
}

TEST_P(StoreTest, SignInAttemptsRefillAtTheLimit) {
  settings.auth_attempts_per_minute = 3;  // one back every 20 s
  auto a = open();
  auto b = open();  // a second instance on the same database
  ASSERT_TRUE(a && b);
  int retry = 0;
  // A full bucket holds the whole minute's allowance, so three attempts pass with no time between
  // them.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(a->take_attempt("10.0.0.1", retry)) << i;
  EXPECT_FALSE(a->take_attempt("10.0.0.1", retry));
  EXPECT_EQ(retry, 20);
  EXPECT_TRUE(a->take_attempt("10.0.0.2", retry)) << "each address has its own";
  // PostgreSQL keeps the buckets in the database: every instance sees them.
  // SQLite serves one instance, whose buckets are its own.
  EXPECT_EQ(b->take_attempt("10.0.0.1", retry), GetParam() == Engine::sqlite);
  // 19 of the 20 s for one attempt have passed, so one second is left to wait. The refusals above
  // did not push the refill back.
  now += 19;
  EXPECT_FALSE(a->take_attempt("10.0.0.1", retry));
  EXPECT_EQ(retry, 1);
  // At 20 s exactly one attempt is back; the first call spends it and the next is refused.
  now += 1;
  EXPECT_TRUE(a->take_attempt("10.0.0.1", retry));
  EXPECT_FALSE(a->take_attempt("10.0.0.1", retry));
  // Zero switches the limit off: ten attempts pass at once from the address that has just been
  // refused.
  settings.auth_attempts_per_minute = 0;
  auto unlimited = open();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(unlimited->take_attempt("10.0.0.1", retry));
}

TEST_P(StoreTest, OneStoreAtATimeLeadsTheWorld) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  std::string state, feed;
  EXPECT_FALSE(b->load_world(state, feed)) << "nothing saved yet";
  ASSERT_TRUE(a->lead_world());
  EXPECT_TRUE(a->lead_world()) << "kept";
  EXPECT_FALSE(b->lead_world());
  EXPECT_FALSE(b->save_world("b", "b")) << "only the leader saves";
  ASSERT_TRUE(a->save_world("{\"s\":1}", "{\"f\":1}"));
  // Loading does not need the lead: `b` reads here what the leader `a` saved.
  ASSERT_TRUE(b->load_world(state, feed));
  EXPECT_EQ(state, "{\"s\":1}");
  EXPECT_EQ(feed, "{\"f\":1}");
  a->release_world();
  ASSERT_TRUE(b->lead_world());
  // Releasing gives up the lead for good; `a` has to wait until `b` lets go, like any other store.
  EXPECT_FALSE(a->lead_world());
  ASSERT_TRUE(b->save_world("{\"s\":2}", "{\"f\":2}"));
  ASSERT_TRUE(a->load_world(state, feed));
  EXPECT_EQ(feed, "{\"f\":2}");
  b.reset();  // a store that closes, or a process that dies, leaves the lead free
  EXPECT_TRUE(a->lead_world());
}

TEST_P(StoreTest, OneNameRegisteredFromManyThreadsAtOnceHasOneOwner) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  std::atomic<int> ok{0}, taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Session s;
      // Odd threads use `a` and even ones `b`; threads 0, 3 and 6 write "vaiva", the other five
      // "Vaiva". Both spellings fold to one name, so the rule has to hold across instances as well
      // as threads.
      const AuthOutcome o = (i % 2 ? a : b)->register_account(i % 3 ? "Vaiva" : "vaiva", "v@v.lt", "secret1", s);
      (o == AuthOutcome::ok ? ok : taken) += o == AuthOutcome::ok || o == AuthOutcome::name_taken;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  // Any outcome besides ok and name_taken adds to neither counter, so 1 and 7 also show that none
  // of the eight calls failed in another way.
  EXPECT_EQ(taken.load(), 7);
}

// The lambda ends each test's name in its engine instead of an index, which lets a filter pick one
// engine.
INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values(Engine::sqlite, Engine::postgresql),
                         [](const auto& info) { return info.param == Engine::sqlite ? "sqlite" : "postgresql"; });

// A file made before the schema carried a version is taken as it is and
// brought up to date, its accounts kept.
TEST(SqliteStore, AnOlderFileIsBroughtUpToDate) {
  test::TempDir root;
  const auto path = root / "accounts.sqlite";
  tools::StoreSettings settings;
  settings.pbkdf2_iterations = 1000;
  std::string err;
  {
    // A bare path without the "sqlite:" prefix is accepted as well; the second open below uses the
    // prefix.
    auto store = tools::open_account_store(path.string(), settings, &err);
    ASSERT_TRUE(store) << err;
    Session s;
    ASSERT_EQ(store->register_account("Lukas", "l@v.lt", "secret1", s), AuthOutcome::ok);
  }
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
  // Leaves accounts and sessions but no version and no world table, the shape of an older file.
  // The store above is closed by its scope before this.
  ASSERT_EQ(sqlite3_exec(h, "DROP TABLE world; DROP TABLE schema_version;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);
  auto store = tools::open_account_store("sqlite:" + path.string(), settings, &err);
  ASSERT_TRUE(store) << err;
  Session s;
  EXPECT_EQ(store->login("Lukas", "secret1", s), AuthOutcome::ok);
  ASSERT_TRUE(store->lead_world());
  EXPECT_TRUE(store->save_world("{}", "{}")) << "the newer table is there";
}

TEST(PostgresqlStore, NoSecretIsKeptInTheClear) {
  test::TestDatabase db;
  ASSERT_TRUE(db.ok()) << db.error();
  tools::StoreSettings settings;
  settings.pbkdf2_iterations = 1000;
  std::string err;
  auto store = tools::open_account_store(db.uri(), settings, &err);
  ASSERT_TRUE(store) << err;
  Session s, l;
  ASSERT_EQ(store->register_account("Kęstutis", "k@v.lt", "Slaptas#123", s), AuthOutcome::ok);
  ASSERT_EQ(store->login("Kęstutis", "Slaptas#123", l), AuthOutcome::ok);
  // Joins all rows of both tables into one text. In SQL, `||` with a NULL side gives NULL, so both
  // tables need a row, which the calls above provide.
  const std::string rows = db.query(
      "SELECT (SELECT string_agg(a::text, ' ') FROM accounts a) || (SELECT string_agg(s::text, ' ') FROM sessions s)");
  // Shows that the query really returned the account; on an empty text the searches below would
  // pass without proving anything.
  ASSERT_NE(rows.find("Kęstutis"), std::string::npos) << rows;
  // BYTEA columns read back as hex.
  auto hex = [](const std::string& b) {
    std::string h;
    // Two digits per byte, high half first: 'S' is 0x53 and gives "53". The bytes are unsigned so
    // that those above 127 do not become negative indexes.
    for (unsigned char c : b) h += "0123456789abcdef"[c >> 4], h += "0123456789abcdef"[c & 15];
    return h;
  };
  for (const std::string& secret : {std::string("Slaptas#123"), s.token, l.token}) {
    EXPECT_EQ(rows.find(secret), std::string::npos) << secret << " is in the database in the clear";
    EXPECT_EQ(rows.find(hex(secret)), std::string::npos) << secret << " is in the database as bytes";
  }
}

TEST(PostgresqlStore, AnUnreachableDatabaseIsReportedAtStart) {
  std::string err;
  // Expects nothing to listen on port 1; connect_timeout keeps the wait short if the connection is
  // not refused at once.
  auto store = tools::open_account_store("postgresql://nobody:x@127.0.0.1:1/none?connect_timeout=2", {}, &err);
  EXPECT_FALSE(store);
  EXPECT_NE(err.find("cannot connect"), std::string::npos) << err;
}

// The server on PostgreSQL while the database goes away and comes back:
// requests made meanwhile get clear answers, none hangs or crashes the
// server, and everything works again once the database is back.
TEST(PostgresqlStore, ConnectionLostAndRestoredWhileRequestsRun) {
  test::TestDatabase db;
  ASSERT_TRUE(db.ok()) << db.error();
  test::TempDir root;
  test::write_file(root / "content" / "notes.json", R"({"notes": []})");
  tools::DemoServerOptions o;
  o.content = root / "content";
  o.database = db.uri();
  o.database_connections = 3;
  o.pbkdf2_iterations = 1000;
  // No sign-in limit: the clients all call from one address in a tight loop and would otherwise be
  // refused for that.
  o.auth_attempts_per_minute = 0;
  o.guards.workers = 16;
  tools::DemoServer server(o);
  std::string err;
  ASSERT_TRUE(server.start(&err)) << err;
  const std::string base = server.base_url();
  ASSERT_EQ(http_post_json(base + "/api/auth/register", R"({"username":"Tadas","password":"secret1","email":"t@v.lt"})",
                           "", 5000).status, 200);
  const std::string login = R"({"username":"Tadas","password":"secret1"})";

  std::atomic<bool> done{false};
  std::atomic<int> ok{0}, unavailable{0}, other{0}, world_failed{0};
  std::string other_answer;
  std::mutex other_mutex;
  std::vector<std::thread> clients;
  // Clients 0 to 2 log in and client 3 asks for guest sessions, so both kinds of sign-in meet the
  // cut.
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      while (!done) {
        const HttpResult r = i == 3 ? http_post_json(base + "/api/auth/guest", "{}", "", 15000)
                                    : http_post_json(base + "/api/auth/login", login, "", 15000);
        if (r.status == 200) ++ok;
        else if (r.status == 503 && r.body.find("laikinai nepasiekiama") != std::string::npos) ++unavailable;
        else {
          ++other;
          // Four threads may write this text; it is read without the lock only after they have
          // been joined.
          std::lock_guard<std::mutex> lock(other_mutex);
          other_answer = std::to_string(r.status) + " " + r.body;
        }
        if (http_get_string(base + "/api/multiplayer/world", "", 5000).status != 200) ++world_failed;
      }
    });
  }
  // Waits for eight successes first, so the cut falls into running traffic.
  ASSERT_TRUE(test::wait_until([&] { return ok >= 8; }));
  EXPECT_TRUE(server.leads_world());
  ASSERT_TRUE(db.cut());
  EXPECT_TRUE(test::wait_until([&] { return unavailable >= 8; })) << "requests during the cut get 503";
  EXPECT_TRUE(test::wait_until([&] { return !server.leads_world(); })) << "the lead goes with the connection";
  ASSERT_TRUE(db.restore());
  // Taken after the restore, so the eight further successes cannot be ones from before the cut.
  const int ok_before = ok;
  EXPECT_TRUE(test::wait_until([&] { return ok >= ok_before + 8; })) << "and work again once it is back";
  EXPECT_TRUE(test::wait_until([&] { return server.leads_world(); })) << "the world is led again";
  // The clients have to end before the server stops, or their last requests would fail and be
  // counted as other answers.
  done = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(other.load(), 0) << other_answer;
  EXPECT_EQ(world_failed.load(), 0) << "the world feed is answered from memory throughout";
  server.stop();
}

}  // namespace
}  // namespace varnholt
