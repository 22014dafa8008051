/*
 * Runs the launcher's account requests against a local HTTP server whose reply each test chooses.
 * The fixture's handlers answer sign-in, registration and guest requests alike from one shared
 * status and body, and can be held back to imitate a silent server. Tests call the backend
 * directly or through an AccountTask, then compare the error text, the settings in memory and the
 * settings that a second backend loads from the same folders. The shared reply is guarded by a
 * mutex because handlers run on the server's threads.
 */
#include <gtest/gtest.h>

#include <condition_variable>

#include "core/account_task.h"
#include "core/launcher_backend.h"
#include "support/helpers.h"
#include "support/test_server.h"

namespace varnholt {
namespace {

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* path : {"/api/auth/login", "/api/auth/register", "/api/auth/guest"}) {
      server.post(path, [this](const httplib::Request&, httplib::Response& res) {
        // A server that takes the request and says nothing while `hang` holds.
        std::unique_lock<std::mutex> lock(m);
        // Waiting releases the mutex, so answer and set_hang can still take it while a request is
        // held. Status and body are read only after the wait: a held request gets the reply that
        // is set when it is let go.
        hang_cv.wait(lock, [this] { return !hang; });
        res.status = status;
        if (!body.empty()) res.set_content(body, "application/json");
      });
    }
    // The added slash must not end up doubled in request paths; the successful sign-in test checks
    // the exact target.
    backend = std::make_unique<LauncherBackend>(server.base() + "/", folders, false);
  }
  // A failed check must not leave the server's handlers stalled.
  void TearDown() override { set_hang(false); }
  // Both values change under one lock, so a handler cannot pair the new status with the old body.
  void answer(int st, const std::string& b) {
    std::lock_guard<std::mutex> lock(m);
    status = st;
    body = b;
  }
  // Writes a session straight into the settings without a request. Its values differ from those in
  // the replies, so a leftover or an unwanted overwrite shows up in a comparison.
  void sign_in_as(const std::string& token) {
    LauncherSettings s = backend->get_settings();
    s.auth_token = token;
    s.account_id = "old-id";
    s.username = "old-user";
    s.rsn = "Old Name";
    backend->update_settings(s);
  }

  test::TempDir root;
  BackendFolders folders = test::folders_in(root.path());
  std::mutex m;
  int status = 200;
  std::string body;
  bool hang = false;
  std::condition_variable hang_cv;
  void set_hang(bool on) {
    {
      std::lock_guard<std::mutex> lock(m);
      hang = on;
    }
    // Wakes every held handler, as more than one request may be waiting, and does so after the
    // lock is released so that they can take it at once.
    hang_cv.notify_all();
  }
  std::unique_ptr<LauncherBackend> backend;
  test::TestServer server;  // last: stopped before the members its handlers use
};

TEST_F(AccountsTest, SignInFailureMessages) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  };
  // A string under "error" is shown as it is. Without one the text depends on the reply: a failed
  // status with another JSON object gives the bare HTTP number, while an empty body, an array or
  // an "error" of another type gives the longer sentence. With status 200, a field of the wrong
  // type spoils the whole answer, even beside a token.
  const Case cases[] = {
      {401, R"({"error": "Neteisingas slaptažodis"})", "Neteisingas slaptažodis"},
      {401, "", "Prisijungti nepavyko (HTTP 401)"},
      {401, R"({"message": "x"})", "HTTP 401"},
      {401, R"({"error": 5})", "Prisijungti nepavyko (HTTP 401)"},
      {500, "[1]", "Prisijungti nepavyko (HTTP 500)"},
      {200, R"({"ok": false})", "Klaida"},
      {200, R"({"ok": false, "error": "Paskyra užblokuota"})", "Paskyra užblokuota"},
      {200, "not json", "Klaidingas serverio atsakymas"},
      {200, R"({"ok": "yes"})", "Klaidingas serverio atsakymas"},
      {200, R"({"ok": true, "token": "NEW", "account_id": 5})", "Klaidingas serverio atsakymas"},
  };
  sign_in_as("old-token");
  const LauncherSettings before = backend->get_settings();
  for (const auto& c : cases) {
    answer(c.status, c.body);
    std::string err = "unset";
    EXPECT_FALSE(backend->login_account("vartotojas", "slaptas", &err)) << c.body;
    EXPECT_EQ(err, c.message) << c.body;
    EXPECT_EQ(backend->get_settings(), before) << "a failure leaves the old session whole: " << c.body;
    // The error pointer is optional, so every failure is repeated with null.
    EXPECT_FALSE(backend->login_account("vartotojas", "slaptas", nullptr)) << c.body;
  }
  // A second backend on the same folders sees only what was saved, which makes it a check of the
  // file and not of memory.
  EXPECT_EQ(LauncherBackend("", folders, false).get_settings(), before) << "nor did anything reach the file";
}

// The dialog's requests run on a worker: it reports busy until the answer is
// taken, and a cancel ends it at once and drops whatever the server says
// later.
TEST_F(AccountsTest, RequestsOnAWorkerCancelAndTimeOut) {
  answer(200, R"({"ok": true, "token": "late-token"})");
  // Set before the task starts, otherwise the reply could arrive before the checks on the busy
  // state.
  set_hang(true);
  AccountTask task(backend.get());
  ASSERT_TRUE(task.start(AccountRequestKind::sign_in, "Ona", "", "slaptas"));
  EXPECT_TRUE(task.busy());
  EXPECT_FALSE(task.start(AccountRequestKind::guest, "", "", "")) << "one request at a time";
  // The cancel has to hit a request that has reached the server, not one still waiting to be sent.
  ASSERT_TRUE(test::wait_until([&] { return server.in_flight() == 1; }));
  EXPECT_TRUE(task.busy());
  EXPECT_FALSE(task.take_outcome().has_value());
  task.cancel();
  EXPECT_FALSE(task.busy());

  // The server's late answer to the cancelled sign-in is dropped. (A silent
  // server is not waited for on Linux, where the transfer ends within
  // 20 ms of the cancel; the Windows layer closes the request handle, which
  // Wine does not let end a receive in progress, so the server answers here.)
  set_hang(false);
  // The first handler must be finished before the reply is changed, or the cancelled sign-in could
  // be answered with the guest token and the last check would prove nothing.
  ASSERT_TRUE(test::wait_until([&] { return server.in_flight() == 0; }));
  answer(200, R"({"token": "guest-token"})");
  ASSERT_TRUE(task.start(AccountRequestKind::guest, "", "", ""));
  std::optional<AccountOutcome> out;
  // An outcome is handed out once, so the polling condition itself has to store it; asking again
  // after the wait would find nothing.
  ASSERT_TRUE(test::wait_until([&] { return (out = task.take_outcome()).has_value(); }));
  EXPECT_TRUE(out->ok) << out->error;
  EXPECT_FALSE(task.busy());
  EXPECT_FALSE(task.take_outcome().has_value()) << "handed out once";
  // Had the cancelled sign-in been applied, "late-token" could stand here.
  EXPECT_EQ(backend->get_settings().auth_token, "guest-token");
}

#ifndef _WIN32
// Silence past the time a phase may take. (Wine does not honour the receive
// time-out while waiting for the headers, so this runs on the native build.)
TEST_F(AccountsTest, ASilentServerTimesOutInLithuanian) {
  AccountTask task(backend.get());
  std::optional<AccountOutcome> out;
  sign_in_as("old-token");
  // Short, so that three time-outs in a row do not slow the run.
  backend->account_timeout_ms = 300;
  set_hang(true);
  struct Case {
    AccountRequestKind kind;
    std::string message;
  };
  const Case cases[] = {
      {AccountRequestKind::sign_in, "Prisijungti nepavyko (serveris neatsakė laiku)"},
      {AccountRequestKind::registration, "Registracija nepavyko (serveris neatsakė laiku)"},
      {AccountRequestKind::guest, "Svečio sesija nepavyko (serveris neatsakė laiku)"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(task.start(c.kind, "Ona", "ona@example.lt", "slaptas"));
    // Clears the previous case's outcome before the next wait.
    out.reset();
    ASSERT_TRUE(test::wait_until([&] { return (out = task.take_outcome()).has_value(); }));
    EXPECT_FALSE(out->ok);
    EXPECT_EQ(out->error, c.message);
  }
  EXPECT_EQ(backend->get_settings().auth_token, "old-token");
  set_hang(false);
}
#endif

TEST_F(AccountsTest, NoConnection) {
  // Nothing is expected to listen on this port, so there is no HTTP status to report and the
  // message carries the transport's own text.
  LauncherBackend offline("http://127.0.0.1:1", test::folders_in(root.path()), false);
  std::string err;
  EXPECT_FALSE(offline.login_account("a", "b", &err));
  EXPECT_EQ(err, "Prisijungti nepavyko (HTTP POST failed)");
  EXPECT_FALSE(offline.register_account("a", "e", "b", &err));
  EXPECT_EQ(err, "Registracija nepavyko (HTTP POST failed)");
  EXPECT_FALSE(offline.login_guest(&err));
  EXPECT_EQ(err, "Svečio sesija nepavyko (HTTP POST failed)");
}

TEST_F(AccountsTest, SuccessfulSignInStoresTheSessionProtected) {
  answer(200, R"({"ok": true, "token": "tok-777", "account_id": "42"})");
  std::string err = "unset";
  ASSERT_TRUE(backend->login_account("Žygis", "p\"w", &err));
  // Success leaves the caller's error string untouched.
  EXPECT_EQ(err, "unset");
  LauncherSettings s = backend->get_settings();
  EXPECT_EQ(s.auth_token, "tok-777");
  EXPECT_EQ(s.account_id, "42");
  // The reply names no user, so the typed name serves as both user name and display name.
  EXPECT_EQ(s.username, "Žygis");
  EXPECT_EQ(s.rsn, "Žygis");

  auto reqs = server.requests_to("/api/auth/login");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/auth/login");
  // The comparison is exact: keys in alphabetical order, the quote in the password escaped, the
  // letter Ž sent as plain UTF-8.
  EXPECT_EQ(reqs[0].body, R"({"password":"p\"w","username":"Žygis"})");
  EXPECT_EQ(reqs[0].header_count("Authorization"), 0u);

  // The token may not appear as readable text in any file of the config folder, yet the reload
  // below must bring back the same settings.
  for (const auto& rel : test::list_files(folders.config_dir)) {
    EXPECT_EQ(test::read_file(folders.config_dir / rel).find("tok-777"), std::string::npos) << rel;
  }
  EXPECT_EQ(LauncherBackend("", folders, false).get_settings(), s);

  // Names in the reply take precedence over the typed "u".
  answer(200, R"({"ok": true, "token": "t2", "username": "vardas", "display_name": "Rodomas"})");
  ASSERT_TRUE(backend->register_account("u", "e@x.lt", "p", nullptr));
  EXPECT_EQ(server.requests_to("/api/auth/register").at(0).body, R"({"email":"e@x.lt","password":"p","username":"u"})");
  EXPECT_EQ(backend->get_settings().username, "vardas");
  EXPECT_EQ(backend->get_settings().rsn, "Rodomas");
}

TEST_F(AccountsTest, SuccessWithoutTokenStoresASignedOutSession) {
  sign_in_as("old-token");
  answer(200, R"({"ok": true, "account_id": "9", "display_name": "Be žetono"})");
  std::string err = "unset";
  // The call reports failure but sets no error text, and the reply's identity is stored all the
  // same. The old token is cleared, so it cannot be left paired with the new account.
  EXPECT_FALSE(backend->login_account("u", "p", &err));
  EXPECT_EQ(err, "unset");
  LauncherSettings s = backend->get_settings();
  EXPECT_EQ(s.auth_token, "");
  EXPECT_EQ(s.account_id, "9");
  EXPECT_EQ(s.rsn, "Be žetono");
  EXPECT_EQ(LauncherBackend("", folders, false).get_settings(), s);
}

TEST_F(AccountsTest, GuestSessions) {
  // Unlike a sign-in, a guest request does not show the server's "error" text; only the status
  // counts.
  answer(503, R"({"error": "ignored"})");
  std::string err;
  EXPECT_FALSE(backend->login_guest(&err));
  EXPECT_EQ(err, "Svečio sesija nepavyko (HTTP 503)");

  // No "ok" field is needed here, a token is enough.
  answer(200, R"({"token": "guest-1"})");
  ASSERT_TRUE(backend->login_guest(&err));
  LauncherSettings s = backend->get_settings();
  EXPECT_EQ(s.auth_token, "guest-1");
  EXPECT_EQ(s.username, "Guest");
  EXPECT_EQ(s.rsn, "Guest");
  EXPECT_EQ(s.account_id, "");
  // The failed attempt above was recorded too, so the latest request is the one to look at.
  EXPECT_EQ(server.requests_to("/api/auth/guest").back().body, "{}");

  answer(200, "[]");
  EXPECT_FALSE(backend->login_guest(&err));
  EXPECT_EQ(err, "Klaidingas serverio atsakymas");
  // An answer that is not an object leaves the guest session from before in place.
  EXPECT_EQ(backend->get_settings(), s);
}

TEST_F(AccountsTest, LogoutKeepsTheOtherSettings) {
  LauncherSettings s = backend->get_settings();
  s.graphics_preset = "ultra";
  s.display_mode = 2;
  s.fps_cap = 144;
  s.show_fps_hud = false;
  s.vsync = false;
  backend->update_settings(s);
  // `s` was copied before this sign-in, so its account fields are still the fresh backend's.
  // Logging out has to restore exactly those and keep the preferences set above.
  sign_in_as("tok");
  backend->logout_account();
  LauncherSettings expected = s;
  EXPECT_EQ(backend->get_settings(), expected);
  EXPECT_EQ(LauncherBackend("", folders, false).get_settings(), expected);
  const std::string file = test::read_file(folders.config_dir / "launcher_config.json");
  // The cleared fields must be written as empty strings, not left out of the file.
  for (const char* key : {"\"auth_token\": \"\"", "\"account_id\": \"\"", "\"rsn\": \"\"", "\"username\": \"\""}) {
    EXPECT_NE(file.find(key), std::string::npos) << key;
  }
}

TEST_F(AccountsTest, InvalidUtf8InputFailsWithoutARequest) {
  std::string err;
  // 0xC5 opens a two-byte UTF-8 sequence that is cut off here, and 0xFF, used below, cannot occur
  // in UTF-8 at all. The empty request list shows that the input is refused before anything is
  // sent.
  EXPECT_FALSE(backend->login_account(std::string("vard\xC5"), "p", &err));
  EXPECT_EQ(err, "Įvestyje yra netinkamų simbolių");
  EXPECT_FALSE(backend->register_account("u", "e", std::string("\xFF"), &err));
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace varnholt
