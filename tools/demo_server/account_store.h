#pragma once
// The accounts, sessions, sign-in limits and shared world state of the demo
// server, behind one interface with a store per database engine (SQLite for
// one instance, PostgreSQL for several sharing one database). Every store
// keeps the same rules: passwords only as salted PBKDF2-HMAC-SHA256 hashes,
// session tokens random 256-bit values of which only a SHA-256 is stored,
// user names unique without regard to ASCII case.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "demo_server/request_limits.h"

namespace varnholt::tools {

struct Session {
  std::string token;
  std::string account_id;
  std::string username;
  std::string display_name;
};

// How long a session is valid after it was issued; older rows are removed.
struct SessionLifetimes {
  std::chrono::seconds guest{std::chrono::hours(24)};
  std::chrono::seconds account{std::chrono::hours(24 * 30)};
};

// `unavailable`: the database could not be reached or failed; nothing was
// decided and the same request may be made again.
enum class AuthOutcome { ok, bad_input, wrong_password, name_taken, unknown_session, unavailable };

struct StoreSettings {
  int pbkdf2_iterations = 210000;
  SessionLifetimes lifetimes;
  // Sign-in, registration and guest attempts per client address and minute
  // (0 = no limit).
  int auth_attempts_per_minute = 12;
  // PostgreSQL: connections the request handlers share.
  int connections = 8;
  // The time in seconds since the epoch (the system clock when empty).
  std::function<int64_t()> now;
};

// What the stores keep in their tables; the rules above are applied by
// AccountStore itself, the stores only read and write rows.
struct AccountRow {
  std::string id;
  std::string username;
  std::string email;
  std::string salt, hash;  // raw bytes
  int iterations = 0;
  std::string display_name;
  int64_t created = 0;
};

enum class RowResult { ok, none, conflict, failure };

class AccountStore {
 public:
  explicit AccountStore(StoreSettings settings);
  virtual ~AccountStore() = default;
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;

  AuthOutcome register_account(const std::string& username, const std::string& email, const std::string& password,
                               Session& out);
  AuthOutcome login(const std::string& username, const std::string& password, Session& out);
  AuthOutcome guest(Session& out);
  // The session `token` names while it is within its lifetime, on whichever
  // instance it was issued.
  AuthOutcome session(const std::string& token, Session& out);
  // Removes the sessions past their lifetime; also done while issuing
  // sessions, at most once a minute. Returns the number removed.
  int remove_expired();

  // Takes one sign-in attempt of `address`: true when it is allowed, else
  // `retry_after` is the number of seconds until the next one is.
  virtual bool take_attempt(const std::string& address, int& retry_after);

  // The live world: one instance at a time leads (advances it and saves it),
  // every instance reads what the leader saved. True while this instance
  // leads; taken when nobody holds it.
  virtual bool lead_world() = 0;
  // The leader's save: the simulation's state and the feed answer built from it.
  virtual bool save_world(const std::string& state, const std::string& feed) = 0;
  // The last save; false when there is none or the database cannot be read.
  virtual bool load_world(std::string& state, std::string& feed) = 0;
  // Gives up the lead (on stop), so another instance takes it at once.
  virtual void release_world() {}

 protected:
  // The row operations each engine implements; every query parameterised.
  virtual RowResult insert_account(const AccountRow& row, std::string& id_out) = 0;
  virtual RowResult find_account(const std::string& username, AccountRow& out) = 0;
  virtual RowResult find_account_by_id(const std::string& id, AccountRow& out) = 0;
  virtual bool insert_session(const std::string& token_hash, const std::string& account_id, int64_t created) = 0;
  virtual RowResult find_session(const std::string& token_hash, std::string& account_id, int64_t& created) = 0;
  // Removes guest sessions created at or before `guest_cutoff` and account
  // sessions created at or before `account_cutoff`; the number, or -1.
  virtual int delete_sessions(int64_t guest_cutoff, int64_t account_cutoff) = 0;

  int64_t now() const { return settings_.now(); }
  const StoreSettings& settings() const { return settings_; }
  // The in-process limit, for a store without a shared one.
  RateLimiter local_limit_;

 private:
  bool new_session(const std::string& account_id, Session& out);
  void sweep_if_due(int64_t now);

  StoreSettings settings_;
  std::mutex sweep_mutex_;
  int64_t last_sweep_ = 0;
};

// Opens the store `db` names: "postgresql://…" or "postgres://…" (a libpq
// connection URI), "sqlite:PATH" or a plain file path (SQLite). The schema is
// created or brought up to date before it returns. Null with `error_out` set
// when that fails.
std::unique_ptr<AccountStore> open_account_store(const std::string& db, StoreSettings settings,
                                                 std::string* error_out);

// The engines, for open_account_store and the tests.
std::unique_ptr<AccountStore> open_sqlite_store(const std::string& path, StoreSettings settings,
                                                std::string* error_out);
std::unique_ptr<AccountStore> open_postgresql_store(const std::string& uri, StoreSettings settings,
                                                    std::string* error_out);

}  // namespace varnholt::tools
