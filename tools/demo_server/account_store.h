#pragma once
// Accounts of the demo server in SQLite: passwords only as salted
// PBKDF2-HMAC-SHA256 hashes, session tokens random 256-bit values of which
// only a SHA-256 is stored.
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

enum class AuthOutcome { ok, bad_input, wrong_password, name_taken, failure };

class AccountStore {
 public:
  AccountStore(const std::string& db_path, int pbkdf2_iterations);
  ~AccountStore();
  AccountStore(const AccountStore&) = delete;
  AccountStore& operator=(const AccountStore&) = delete;
  bool ok() const { return db_ != nullptr; }

  AuthOutcome register_account(const std::string& username, const std::string& email, const std::string& password,
                               Session& out);
  AuthOutcome login(const std::string& username, const std::string& password, Session& out);
  AuthOutcome guest(Session& out);

 private:
  bool new_session(const std::string& account_id, Session& out);
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  int iterations_;
};

}  // namespace varnholt::tools
