// The account store in one SQLite file, for a server running alone (the
// demo's default). One connection, used under a mutex.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "demo_server/account_store.h"

namespace varnholt::tools {

namespace {

// A prepared statement that finalizes itself.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  // A statement that fails to prepare leaves `s` null, which step() reports as SQLITE_ERROR, so
  // callers need to check only the result of step().
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Stmt() { sqlite3_finalize(s); }
  Stmt& text(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the string need not outlive the call.
    // Parameters count from 1, while the column readers below count from 0.
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& blob(int i, const std::string& v) {
    sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& integer(int i, int64_t v) {
    sqlite3_bind_int64(s, i, v);
    return *this;
  }
  int step() { return s ? sqlite3_step(s) : SQLITE_ERROR; }
  std::string column_blob(int i) const {
    auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
    // SQLite returns null for a zero-length blob as well as for NULL; both come back as an empty
    // string.
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
  }
  std::string column_text(int i) const {
    auto* p = sqlite3_column_text(s, i);
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
  }
  int64_t column_int(int i) const { return sqlite3_column_int64(s, i); }
};

// Creates the file owner-only before SQLite opens it (SQLite would follow the
// umask), and narrows an existing one that others could read.
bool make_private(const std::string& path) {
  // The mode applies only when this call creates the file. An existing file is opened with its
  // contents intact and keeps its mode until the check below.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  // The mask picks the group and other bits: 0644 & 0077 is 0044, so the file is narrowed, while
  // 0600 gives 0 and needs no fchmod.
  const bool ok = ::fstat(fd, &st) == 0 && ((st.st_mode & 0077) == 0 || ::fchmod(fd, 0600) == 0);
  ::close(fd);
  return ok;
}

// The schema, one step per version. The first step is the schema of files
// made before versions were kept, so such a file takes it as a no-op.
const char* const kMigrations[] = {
    "CREATE TABLE IF NOT EXISTS accounts (id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE COLLATE NOCASE,"
    " email TEXT NOT NULL, salt BLOB NOT NULL, hash BLOB NOT NULL, iterations INTEGER NOT NULL,"
    " display_name TEXT NOT NULL, created INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS sessions (token_hash BLOB PRIMARY KEY, account_id TEXT NOT NULL,"
    " created INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS sessions_created ON sessions (created);",
    "CREATE TABLE world (id INTEGER PRIMARY KEY CHECK (id = 1), state TEXT NOT NULL, feed TEXT NOT NULL,"
    " saved INTEGER NOT NULL);",
};

// The mutex covers both the connection and the lead descriptor, so each public or protected
// override takes it first. open() must have succeeded before any of them is used, and it runs
// without the lock because the store is not yet shared.
class SqliteStore final : public AccountStore {
 public:
  SqliteStore(StoreSettings settings, std::string path) : AccountStore(std::move(settings)), path_(std::move(path)) {}
  ~SqliteStore() override {
    if (db_) sqlite3_close(db_);
    if (lead_fd_ >= 0) ::close(lead_fd_);
  }

  bool open(std::string* error_out) {
    auto fail = [&](const std::string& why) {
      if (error_out) *error_out = "cannot open the account database " + path_ + ": " + why;
      return false;
    };
    if (!make_private(path_)) return fail("cannot create it owner-only");
    // SQLite's side files can remain from an earlier run and hold database content too, so they
    // get the same treatment before SQLite opens them.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      struct stat st {};
      if (::stat((path_ + suffix).c_str(), &st) == 0 && (st.st_mode & 0077) != 0) {
        ::chmod((path_ + suffix).c_str(), 0600);
      }
    }
    // SQLite usually hands back a handle even when opening fails, and the message is read from it.
    // The destructor closes that handle.
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) return fail(db_ ? sqlite3_errmsg(db_) : "out of memory");
    // Set before the first statement, so that the journal change and the migration wait up to 5 s
    // for another process's lock instead of failing at once.
    sqlite3_busy_timeout(db_, 5000);
    if (sqlite3_exec(db_, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return fail(sqlite3_errmsg(db_));
    }
    std::string why;
    // fail() returns false, so the result is that of migrate(), with the message filled in only on
    // failure.
    return migrate(why) || fail(why);
  }

  // One instance owns a file's world: an advisory lock on the file itself,
  // held until the store closes (SQLite's own locks are of another kind and
  // do not meet it).
  bool lead_world() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Asking again while already leading succeeds without touching the lock.
    if (lead_fd_ >= 0) return true;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // LOCK_NB makes this return at once when another holder has the file, so a caller can simply
    // ask again later.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return false;
    }
    lead_fd_ = fd;
    return true;
  }
  void release_world() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Closing the descriptor is what gives up the lock; there is no separate unlock call.
    if (lead_fd_ >= 0) ::close(lead_fd_);
    lead_fd_ = -1;
  }
  bool save_world(const std::string& state, const std::string& feed) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lead_fd_ < 0) return false;
    // The temporary statement lives until the end of the full expression, so its result is
    // compared before it is finalized. The fixed id 1 makes each save replace the single world
    // row.
    return Stmt(db_,
                "INSERT INTO world (id, state, feed, saved) VALUES (1, ?, ?, ?)"
                " ON CONFLICT (id) DO UPDATE SET state = excluded.state, feed = excluded.feed, saved = excluded.saved")
               .text(1, state)
               .text(2, feed)
               .integer(3, now())
               .step() == SQLITE_DONE;
  }
  bool load_world(std::string& state, std::string& feed) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt q(db_, "SELECT state, feed FROM world WHERE id = 1");
    // With no saved world, or on an error, both outputs keep their old values.
    if (q.step() != SQLITE_ROW) return false;
    state = q.column_text(0);
    feed = q.column_text(1);
    return true;
  }

 protected:
  RowResult insert_account(const AccountRow& row, std::string& id_out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt ins(db_,
             "INSERT INTO accounts (username, email, salt, hash, iterations, display_name, created)"
             " VALUES (?, ?, ?, ?, ?, ?, ?)");
    const int rc = ins.text(1, row.username)
                       .text(2, row.email)
                       .blob(3, row.salt)
                       .blob(4, row.hash)
                       .integer(5, row.iterations)
                       .text(6, row.display_name)
                       .integer(7, row.created)
                       .step();
    // The username column is unique under NOCASE, so adding "bob" after "Bob" ends here as a
    // conflict and not as a failure.
    if (rc == SQLITE_CONSTRAINT) return RowResult::conflict;
    if (rc != SQLITE_DONE) return RowResult::failure;
    // The row id belongs to the connection's latest insert, so it must be read under the same lock
    // as the insert.
    id_out = std::to_string(sqlite3_last_insert_rowid(db_));
    return RowResult::ok;
  }
  RowResult find_account(const std::string& username, AccountRow& out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The comparison takes the column's NOCASE collation, so ASCII case does not matter in a
    // lookup either.
    Stmt q(db_, "SELECT id, username, salt, hash, iterations, display_name FROM accounts WHERE username = ?");
    return read_account(q.text(1, username), out);
  }
  RowResult find_account_by_id(const std::string& id, AccountRow& out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The id arrives as text. One that does not begin with a number, such as "guest-7", casts to
    // 0, while automatically assigned ids start at 1 in an empty table.
    Stmt q(db_, "SELECT id, username, salt, hash, iterations, display_name FROM accounts WHERE id = CAST(? AS INTEGER)");
    return read_account(q.text(1, id), out);
  }
  bool insert_session(const std::string& token_hash, const std::string& account_id, int64_t created) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A token hash that is already stored breaks the primary key, and the call returns false with
    // the old row unchanged.
    return Stmt(db_, "INSERT INTO sessions (token_hash, account_id, created) VALUES (?, ?, ?)")
               .blob(1, token_hash)
               .text(2, account_id)
               .integer(3, created)
               .step() == SQLITE_DONE;
  }
  RowResult find_session(const std::string& token_hash, std::string& account_id, int64_t& created) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt q(db_, "SELECT account_id, created FROM sessions WHERE token_hash = ?");
    const int rc = q.blob(1, token_hash).step();
    // SQLITE_DONE on the first step means the query ran and matched nothing. Keeping it apart from
    // other codes lets callers tell an unknown session from a database error.
    if (rc == SQLITE_DONE) return RowResult::none;
    if (rc != SQLITE_ROW) return RowResult::failure;
    account_id = q.column_text(0);
    created = q.column_int(1);
    return RowResult::ok;
  }
  // Both cutoffs are inclusive. With a guest cutoff of 1000 and an account cutoff of 500, a guest
  // session created at 800 is deleted and an account session of the same age stays. Returns the
  // number of rows deleted, or -1 on failure, so 0 means nothing was old enough.
  int delete_sessions(int64_t guest_cutoff, int64_t account_cutoff) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Stmt del(db_,
             "DELETE FROM sessions WHERE (account_id LIKE 'guest-%' AND created <= ?)"
             " OR (account_id NOT LIKE 'guest-%' AND created <= ?)");
    if (del.integer(1, guest_cutoff).integer(2, account_cutoff).step() != SQLITE_DONE) return -1;
    return sqlite3_changes(db_);
  }

 private:
  // The caller holds the mutex and has bound the key. Columns are read by position, so both
  // account queries must select them in this order; the email is not selected and `out.email` is
  // left alone.
  static RowResult read_account(Stmt& q, AccountRow& out) {
    const int rc = q.step();
    if (rc == SQLITE_DONE) return RowResult::none;
    if (rc != SQLITE_ROW) return RowResult::failure;
    out.id = q.column_text(0);
    out.username = q.column_text(1);
    out.salt = q.column_blob(2);
    out.hash = q.column_blob(3);
    out.iterations = static_cast<int>(q.column_int(4));
    out.display_name = q.column_text(5);
    return RowResult::ok;
  }

  // Brings the file to the newest schema in one transaction.
  bool migrate(std::string& why) {
    // IMMEDIATE takes the write lock before the version is read, so two processes starting
    // together cannot both see the old version and apply the same steps.
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) {
      why = sqlite3_errmsg(db_);
      return false;
    }
    bool ok = sqlite3_exec(db_, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);", nullptr,
                           nullptr, nullptr) == SQLITE_OK;
    int64_t version = 0;
    if (ok) {
      // max() over an empty table still gives one row, holding NULL, which reads as 0. A new file
      // therefore starts at version 0.
      Stmt q(db_, "SELECT max(version) FROM schema_version");
      ok = q.step() == SQLITE_ROW;
      version = ok ? q.column_int(0) : 0;
    }
    const int64_t newest = static_cast<int64_t>(std::size(kMigrations));
    // The stored version is also the index of the next step: a file at 1 runs only kMigrations[1],
    // a new one runs both. A version above `newest` runs none and is left as it is.
    for (int64_t v = version; ok && v < newest; ++v) {
      ok = sqlite3_exec(db_, kMigrations[v], nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    if (ok && version < newest) {
      // The old row is removed first, so the table keeps a single version row. This shares the
      // transaction with the steps, so schema and version change together or not at all.
      ok = Stmt(db_, "DELETE FROM schema_version").step() == SQLITE_DONE &&
           Stmt(db_, "INSERT INTO schema_version (version) VALUES (?)").integer(1, newest).step() == SQLITE_DONE;
    }
    if (!ok) {
      // Read before the rollback, which would replace the connection's error message.
      why = sqlite3_errmsg(db_);
      sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
      return false;
    }
    if (sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    why = sqlite3_errmsg(db_);
    return false;
  }

  std::string path_;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  // Descriptor that holds the world lock; -1 while this instance does not lead.
  int lead_fd_ = -1;
};

}  // namespace

std::unique_ptr<AccountStore> open_sqlite_store(const std::string& path, StoreSettings settings,
                                                std::string* error_out) {
  auto store = std::make_unique<SqliteStore>(std::move(settings), path);
  // On failure the store is destroyed here, which closes whatever open() had opened; the reason is
  // already in `error_out` if one was given.
  if (!store->open(error_out)) return nullptr;
  return store;
}

}  // namespace varnholt::tools
