#include "demo_server/account_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace varnholt::tools {

namespace {

std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

std::vector<unsigned char> random_bytes(size_t n) {
  std::vector<unsigned char> b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) b.clear();
  return b;
}

std::vector<unsigned char> pbkdf2(const std::string& password, const std::vector<unsigned char>& salt, int iterations) {
  std::vector<unsigned char> out(32);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), 32, out.data()) != 1) {
    out.clear();
  }
  return out;
}

std::vector<unsigned char> sha256(const std::string& s) {
  std::vector<unsigned char> out(32);
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// A prepared statement that finalizes itself.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Stmt() { sqlite3_finalize(s); }
  Stmt& text(int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& blob(int i, const std::vector<unsigned char>& v) {
    sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& integer(int i, int64_t v) {
    sqlite3_bind_int64(s, i, v);
    return *this;
  }
  int step() { return s ? sqlite3_step(s) : SQLITE_ERROR; }
  std::vector<unsigned char> column_blob(int i) const {
    auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, i));
    return std::vector<unsigned char>(p, p + sqlite3_column_bytes(s, i));
  }
  std::string column_text(int i) const {
    auto* p = sqlite3_column_text(s, i);
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
  }
};

bool valid_name(const std::string& name) {
  if (name.size() < 3 || name.size() > 32) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Creates the file owner-only before SQLite opens it (SQLite would follow the
// umask), and narrows an existing one that others could read.
bool make_private(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && ((st.st_mode & 0077) == 0 || ::fchmod(fd, 0600) == 0);
  ::close(fd);
  return ok;
}

}  // namespace

AccountStore::AccountStore(const std::string& db_path, int iterations, SessionLifetimes lifetimes,
                           std::function<int64_t()> now)
    : iterations_(iterations), lifetimes_(lifetimes), now_(now ? std::move(now) : system_seconds) {
  if (!make_private(db_path)) return;
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    struct stat st {};
    if (::stat((db_path + suffix).c_str(), &st) == 0 && (st.st_mode & 0077) != 0) {
      ::chmod((db_path + suffix).c_str(), 0600);
    }
  }
  if (sqlite3_open(db_path.c_str(), &db_) != SQLITE_OK) {
    sqlite3_close(db_);
    db_ = nullptr;
    return;
  }
  const char* schema =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE IF NOT EXISTS accounts (id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE COLLATE NOCASE,"
      " email TEXT NOT NULL, salt BLOB NOT NULL, hash BLOB NOT NULL, iterations INTEGER NOT NULL,"
      " display_name TEXT NOT NULL, created INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS sessions (token_hash BLOB PRIMARY KEY, account_id TEXT NOT NULL,"
      " created INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS sessions_created ON sessions (created);";
  if (sqlite3_exec(db_, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

AccountStore::~AccountStore() {
  if (db_) sqlite3_close(db_);
}

int AccountStore::remove_expired_locked(int64_t now) {
  last_sweep_ = now;
  Stmt del(db_,
           "DELETE FROM sessions WHERE (account_id LIKE 'guest-%' AND created <= ?)"
           " OR (account_id NOT LIKE 'guest-%' AND created <= ?)");
  if (del.integer(1, now - lifetimes_.guest.count()).integer(2, now - lifetimes_.account.count()).step() !=
      SQLITE_DONE) {
    return 0;
  }
  return sqlite3_changes(db_);
}

int AccountStore::remove_expired() {
  if (!db_) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  return remove_expired_locked(now_());
}

bool AccountStore::new_session(const std::string& account_id, Session& out) {
  auto raw = random_bytes(32);
  if (raw.empty()) return false;
  out.token = hex(raw.data(), raw.size());
  out.account_id = account_id;
  const int64_t now = now_();
  if (now - last_sweep_ >= 60) remove_expired_locked(now);
  return Stmt(db_, "INSERT INTO sessions (token_hash, account_id, created) VALUES (?, ?, ?)")
             .blob(1, sha256(out.token))
             .text(2, account_id)
             .integer(3, now)
             .step() == SQLITE_DONE;
}

AuthOutcome AccountStore::register_account(const std::string& username, const std::string& email,
                                           const std::string& password, Session& out) {
  if (!valid_name(username) || password.size() < 6 || email.find('@') == std::string::npos) {
    return AuthOutcome::bad_input;
  }
  auto salt = random_bytes(16);
  auto hash = pbkdf2(password, salt, iterations_);
  if (salt.empty() || hash.empty()) return AuthOutcome::failure;
  std::lock_guard<std::mutex> lock(mutex_);
  Stmt ins(db_,
           "INSERT INTO accounts (username, email, salt, hash, iterations, display_name, created)"
           " VALUES (?, ?, ?, ?, ?, ?, strftime('%s','now'))");
  int rc = ins.text(1, username).text(2, email).blob(3, salt).blob(4, hash).integer(5, iterations_).text(6, username).step();
  if (rc == SQLITE_CONSTRAINT) return AuthOutcome::name_taken;
  if (rc != SQLITE_DONE) return AuthOutcome::failure;
  const std::string id = std::to_string(sqlite3_last_insert_rowid(db_));
  if (!new_session(id, out)) return AuthOutcome::failure;
  out.username = username;
  out.display_name = username;
  return AuthOutcome::ok;
}

AuthOutcome AccountStore::login(const std::string& username, const std::string& password, Session& out) {
  if (username.empty() || password.empty()) return AuthOutcome::bad_input;
  std::vector<unsigned char> salt, hash;
  int iterations = 0;
  std::string id, stored_name, display;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt q(db_, "SELECT id, username, salt, hash, iterations, display_name FROM accounts WHERE username = ?");
    q.text(1, username);
    if (q.step() == SQLITE_ROW) {
      id = q.column_text(0);
      stored_name = q.column_text(1);
      salt = q.column_blob(2);
      hash = q.column_blob(3);
      iterations = sqlite3_column_int(q.s, 4);
      display = q.column_text(5);
    }
  }
  // An unknown name costs the same work as a wrong password.
  auto computed = pbkdf2(password, salt.empty() ? std::vector<unsigned char>(16, 0) : salt,
                         iterations > 0 ? iterations : iterations_);
  if (id.empty() || computed.size() != hash.size() || CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) != 0) {
    return AuthOutcome::wrong_password;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!new_session(id, out)) return AuthOutcome::failure;
  out.username = stored_name;
  out.display_name = display;
  return AuthOutcome::ok;
}

AuthOutcome AccountStore::guest(Session& out) {
  auto tag = random_bytes(3);
  if (tag.empty()) return AuthOutcome::failure;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!new_session("guest-" + hex(tag.data(), tag.size()), out)) return AuthOutcome::failure;
  out.username = "Guest";
  out.display_name = "Svečias-" + hex(tag.data(), 2);
  return AuthOutcome::ok;
}

}  // namespace varnholt::tools
