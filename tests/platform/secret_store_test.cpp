#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "core/session_store.h"
#include "platform/secret_store.h"
#include "support/helpers.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/types.h>
#endif

namespace varnholt {
namespace {

// True when no file under `dir` holds `secret` as plain bytes.
bool nowhere_in_clear(const std::filesystem::path& dir, const std::string& secret) {
  for (const auto& rel : test::list_files(dir)) {
    if (test::read_file(dir / rel).find(secret) != std::string::npos) return false;
  }
  return true;
}

TEST(SecretStore, RoundTripNeverInClearAndEmptyRemoves) {
  test::TempDir dir;
  const std::string token = "tok-Žemaitija-0123456789abcdef";
  EXPECT_EQ(load_session_token(dir.path()), "");
  ASSERT_TRUE(store_session_token(dir.path(), token));
  EXPECT_EQ(load_session_token(dir.path()), token);
  EXPECT_TRUE(nowhere_in_clear(dir.path(), token));

  ASSERT_TRUE(store_session_token(dir.path(), "second"));
  EXPECT_EQ(load_session_token(dir.path()), "second");

  ASSERT_TRUE(store_session_token(dir.path(), ""));
  EXPECT_EQ(load_session_token(dir.path()), "");
}

TEST(SecretStore, SeparateFoldersKeepSeparateTokens) {
  test::TempDir a, b;
  ASSERT_TRUE(store_session_token(a.path(), "alpha"));
  ASSERT_TRUE(store_session_token(b.path(), "beta"));
  EXPECT_EQ(load_session_token(a.path()), "alpha");
  EXPECT_EQ(load_session_token(b.path()), "beta");
  store_session_token(a.path(), "");
  store_session_token(b.path(), "");
}

TEST(SecretStore, TamperedBlobGivesNoToken) {
  test::TempDir dir;
  ASSERT_TRUE(store_session_token(dir.path(), "secret-value"));
  for (const auto& rel : test::list_files(dir.path())) {
    std::string bytes = test::read_file(dir / rel);
    if (bytes.size() > 8) {
      bytes[bytes.size() / 2] ^= 0x5A;
      test::write_file(dir / rel, bytes);
    }
  }
  // A damaged copy is never taken for a token (the Secret Service copy, when
  // there is one, is not a file and stays valid).
  std::string got = load_session_token(dir.path());
  EXPECT_TRUE(got.empty() || got == "secret-value");
  store_session_token(dir.path(), "");
}

// A way to make the protected storage unreachable for a while, as a desktop
// can: a keyring daemon that hangs, a session bus that is gone, a blob file
// another program holds open.
struct Outage {
  const char* what;
  std::function<void()> begin, end;
};

std::vector<Outage> storage_outages(const std::filesystem::path& dir) {
  std::vector<Outage> out;
#ifdef _WIN32
  auto handle = std::make_shared<HANDLE>(INVALID_HANDLE_VALUE);
  out.push_back({"blob held open without sharing",
                 [dir, handle] {
                   *handle = CreateFileW((dir / L"launcher_session.dpapi").c_str(), GENERIC_READ, 0, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
                   EXPECT_NE(*handle, INVALID_HANDLE_VALUE) << GetLastError();
                 },
                 [handle] {
                   if (*handle != INVALID_HANDLE_VALUE) CloseHandle(*handle);
                   *handle = INVALID_HANDLE_VALUE;
                 }});
#else
  (void)dir;
  const char* pid_text = std::getenv("VARNHOLT_KEYRING_PID");
  if (pid_text && *pid_text) {
    const pid_t pid = static_cast<pid_t>(std::atoi(pid_text));
    out.push_back({"keyring daemon hung", [pid] { kill(pid, SIGSTOP); }, [pid] { kill(pid, SIGCONT); }});
    auto saved = std::make_shared<std::string>();
    out.push_back({"no session bus",
                   [saved] {
                     *saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
                     unsetenv("DBUS_SESSION_BUS_ADDRESS");
                   },
                   [saved] { setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1); }});
  }
#endif
  return out;
}

// Runs `body` once per kind of outage, each on a fresh folder whose storage
// already holds `token`.
void for_each_outage(const std::string& token,
                     const std::function<void(const Outage&, const std::filesystem::path&, StoredSession&)>& body) {
  const size_t kinds = storage_outages({}).size();
  if (kinds == 0) GTEST_SKIP() << "needs the keyring run";
  for (size_t k = 0; k < kinds; ++k) {
    test::TempDir dir;
    const Outage outage = storage_outages(dir.path())[k];
    SCOPED_TRACE(outage.what);
    StoredSession stored;
    ASSERT_TRUE(save_session(dir.path(), token, stored));
    body(outage, dir.path(), stored);
    save_session(dir.path(), "", stored);
  }
}

// A sign-out the storage could not carry out is reported, is never read back
// as a session, and is carried out at the next start once the storage works.
TEST(SecretStoreOutage, SignOutThatFailsIsRetriedAndNeverReadBack) {
  for_each_outage("old-session", [](const Outage& outage, const std::filesystem::path& dir, StoredSession& stored) {
    outage.begin();
    EXPECT_FALSE(save_session(dir, "", stored)) << "the copy was not removed";
    StoredSession at_start;
    EXPECT_EQ(load_session(dir, at_start), "") << "while the copy is still there";
    outage.end();
    StoredSession next_start;
    EXPECT_EQ(load_session(dir, next_start), "");
    EXPECT_EQ(load_session_token(dir), "") << "the removal was carried out";
    // A new sign-in after that is read back as usual.
    ASSERT_TRUE(save_session(dir, "new-session", next_start));
    StoredSession later;
    EXPECT_EQ(load_session(dir, later), "new-session");
    stored = later;
  });
}

// A lookup that failed at start reads as signed out; the save of that same
// empty session must not remove the copy it never saw.
TEST(SecretStoreOutage, FailedLookupAtStartIsNotTurnedIntoARemoval) {
  for_each_outage("kept-session", [](const Outage& outage, const std::filesystem::path& dir, StoredSession& stored) {
    outage.begin();
    StoredSession at_start;
    EXPECT_EQ(load_session(dir, at_start), "");
    outage.end();
    save_session(dir, "", at_start);
    EXPECT_EQ(load_session_token(dir), "kept-session");
    stored.known = false;  // so that the clean-up removes it
  });
}

#ifndef _WIN32
// Under with_keyring.sh the token must go to the Secret Service, leaving no
// file beside the configuration but the note that it holds a copy; elsewhere
// it must land in the sealed file.
TEST(SecretService, UsedWhenAvailableElseSealedFile) {
  test::TempDir dir;
  ASSERT_TRUE(store_session_token(dir.path(), "keyring-token"));
  const bool expect_service = std::getenv("VARNHOLT_EXPECT_SECRET_SERVICE") != nullptr;
  const auto files = test::list_files(dir.path());
  if (expect_service) {
    EXPECT_EQ(files, std::vector<std::string>{"launcher_session.keyring"})
        << "token went to a file although a Secret Service answered";
  } else {
    EXPECT_EQ(files, (std::vector<std::string>{"launcher_session.key", "launcher_session.sealed"}));
  }
  EXPECT_EQ(load_session_token(dir.path()), "keyring-token");
  ASSERT_TRUE(store_session_token(dir.path(), ""));
  EXPECT_EQ(load_session_token(dir.path()), "");
  EXPECT_TRUE(test::list_files(dir.path()).empty());
}
#endif

}  // namespace
}  // namespace varnholt
