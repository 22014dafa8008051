#pragma once
// Accounts of the demo server in SQLite: passwords only as salted
// PBKDF2-HMAC-SHA256 hashes, session tokens random 256-bit values of which
// only a SHA-256 is stored.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

struct sqlite3;

namespace varnholt::tools {

struct Session {
  std::string token;
  std::string account_id;
  std::string username;
  std::string display_name;
};

// How long a session row is kept after it was issued; older rows are removed.
struct SessionLifetimes {
  std::chrono::seconds guest{std::chrono::hours(24)};
  std::chrono::seconds account{std::chrono::hours(24 * 30)};
};

enum class AuthOutcome { ok, bad_input, wrong_password, name_taken, failure };

class AccountStore {
 public:
  // `now` gives the time in seconds since the epoch (the system clock when empty).
  // The database file is created, or narrowed, to owner read and write; SQLite
  // gives its journal files the same mode.
  AccountStore(const std::string& db_path, int pbkdf2_iterations, SessionLifetimes lifetimes = {},
               std::function<int64_t()> now = {});
  ~AccountStore();
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;
  bool ok() const { return db_ != nullptr; }

  AuthOutcome register_account(const std::string& username, const std::string& email, const std::string& password,
                               Session& out);
  AuthOutcome login(const std::string& username, const std::string& password, Session& out);
  AuthOutcome guest(Session& out);
  // Removes the sessions past their lifetime; also done while issuing
  // sessions, at most once a minute. Returns the number removed.
  int remove_expired();

 private:
  bool new_session(const std::string& account_id, Session& out);
  int remove_expired_locked(int64_t now);
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  int iterations_;
  SessionLifetimes lifetimes_;
  std::function<int64_t()> now_;
  int64_t last_sweep_ = 0;
};

}  // namespace varnholt::tools
