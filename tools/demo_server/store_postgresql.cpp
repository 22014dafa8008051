// The account store in PostgreSQL, shared by every instance of the server
// that names the same database: accounts, sessions and the sign-in limits are
// rows all instances read and write, and the live world is advanced by the
// one instance that holds an advisory lock.
//
// The request handlers share a small pool of connections. A connection that
// breaks is replaced on its next use, so a database that goes away gives
// clear failures (AuthOutcome::unavailable) until it is back, then the server
// carries on without a restart.
#include <libpq-fe.h>

#include <condition_variable>
#include <vector>

#include "demo_server/account_store.h"

namespace varnholt::tools {

namespace {

// The advisory lock keys of this schema: the migration step and the world lead.
constexpr const char* kMigrationLock = "7031687001";
constexpr const char* kWorldLock = "7031687002";

// The schema, one step per version.
const char* const kMigrations[] = {
    "CREATE TABLE accounts (id BIGSERIAL PRIMARY KEY, username TEXT NOT NULL, email TEXT NOT NULL,"
    " salt BYTEA NOT NULL, hash BYTEA NOT NULL, iterations INTEGER NOT NULL, display_name TEXT NOT NULL,"
    " created BIGINT NOT NULL);"
    // Unique without regard to ASCII case, as in the SQLite store.
    "CREATE UNIQUE INDEX accounts_username ON accounts (lower(username COLLATE \"C\"));"
    "CREATE TABLE sessions (token_hash BYTEA PRIMARY KEY, account_id TEXT NOT NULL, created BIGINT NOT NULL);"
    "CREATE INDEX sessions_created ON sessions (created);",
    "CREATE TABLE world (id INTEGER PRIMARY KEY CHECK (id = 1), state TEXT NOT NULL, feed TEXT NOT NULL,"
    " saved BIGINT NOT NULL);"
    "CREATE TABLE auth_attempts (address TEXT PRIMARY KEY, tokens DOUBLE PRECISION NOT NULL,"
    " at BIGINT NOT NULL, allowed BOOLEAN NOT NULL);",
};

// One statement parameter: text, or raw bytes for a BYTEA column.
struct Param {
  std::string value;
  bool binary = false;
};
Param bytes(const std::string& b) { return {b, true}; }

// A result that clears itself.
struct Result {
  PGresult* r = nullptr;
  explicit Result(PGresult* p) : r(p) {}
  ~Result() { PQclear(r); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ExecStatusType status() const { return r ? PQresultStatus(r) : PGRES_FATAL_ERROR; }
  bool ok() const { return status() == PGRES_COMMAND_OK || status() == PGRES_TUPLES_OK; }
  int rows() const { return r ? PQntuples(r) : 0; }
  std::string text(int row, int col) const { return PQgetvalue(r, row, col); }
  int64_t integer(int row, int col) const { return std::strtoll(PQgetvalue(r, row, col), nullptr, 10); }
  // A BYTEA column in its text form, "\x" followed by hex digits.
  std::string blob(int row, int col) const {
    const char* p = PQgetvalue(r, row, col);
    std::string out;
    if (p[0] != '\\' || p[1] != 'x') return out;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (p += 2; p[0] && p[1]; p += 2) out.push_back(static_cast<char>(nibble(p[0]) << 4 | nibble(p[1])));
    return out;
  }
  // The SQLSTATE of a failed statement ("" when there is none).
  std::string state() const {
    const char* s = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    return s ? s : "";
  }
};

PGresult* exec(PGconn* c, const char* sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const auto& p : params) {
    values.push_back(p.value.c_str());
    lengths.push_back(static_cast<int>(p.value.size()));
    formats.push_back(p.binary ? 1 : 0);
  }
  return PQexecParams(c, sql, static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                      formats.data(), 0);
}

// Opens a connection to `uri` with the server's own settings underneath: the
// URI's parameters win over them. Requests give up after 10 s, and a peer that
// vanishes is noticed by keep-alives within about 10 s.
PGconn* open_connection(const std::string& uri) {
  const char* keys[] = {"application_name", "connect_timeout", "keepalives", "keepalives_idle",
                        "keepalives_interval", "keepalives_count", "tcp_user_timeout", "options", "dbname", nullptr};
  const char* values[] = {"varnholt_demo_server", "5", "1", "5", "2", "3", "10000",
                          "-c statement_timeout=10000 -c client_min_messages=warning -c tcp_keepalives_idle=5 -c tcp_keepalives_interval=2"
                          " -c tcp_keepalives_count=3 -c tcp_user_timeout=10000",
                          uri.c_str(), nullptr};
  return PQconnectdbParams(keys, values, 1);
}

class PostgresqlStore final : public AccountStore {
 public:
  PostgresqlStore(StoreSettings settings, std::string uri)
      : AccountStore(std::move(settings)), uri_(std::move(uri)),
        slots_(static_cast<size_t>(std::max(1, this->settings().connections))) {
    for (size_t i = 0; i < slots_.size(); ++i) free_.push_back(i);
  }
  ~PostgresqlStore() override {
    for (PGconn* c : slots_) PQfinish(c);
    release_locked();
  }

  bool open(std::string* error_out) {
    PGconn* c = open_connection(uri_);
    if (PQstatus(c) != CONNECTION_OK) {
      if (error_out) *error_out = std::string("cannot connect to the account database: ") + PQerrorMessage(c);
      PQfinish(c);
      return false;
    }
    slots_[0] = c;
    std::string why;
    if (!migrate(c, why)) {
      if (error_out) *error_out = "cannot bring the account database's schema up to date: " + why;
      return false;
    }
    return true;
  }

  bool take_attempt(const std::string& address, int& retry_after) override {
    const int per_minute = settings().auth_attempts_per_minute;
    if (per_minute <= 0) return true;
    const int64_t t = now();
    // A bucket refills in a minute; one untouched for longer is full, and a
    // full bucket is the same as none.
    bool prune = false;
    {
      std::lock_guard<std::mutex> lock(prune_mutex_);
      if (t - pruned_at_ >= 60) pruned_at_ = t, prune = true;
    }
    if (prune) run("DELETE FROM auth_attempts WHERE at <= $1", {{std::to_string(t - 60)}}, true);
    // A token bucket per address in one statement, so that instances taking
    // attempts of the same address at once each see the other's.
    bool allowed = true;
    double tokens = 0;
    const bool answered = run(
        "INSERT INTO auth_attempts AS b (address, tokens, at, allowed) VALUES ($1, $2::float8 - 1, $3::bigint, true)"
        " ON CONFLICT (address) DO UPDATE SET"
        " allowed = LEAST($2::float8, b.tokens + GREATEST(0, $3::bigint - b.at) * $2::float8 / 60) >= 1,"
        " tokens = LEAST($2::float8, b.tokens + GREATEST(0, $3::bigint - b.at) * $2::float8 / 60)"
        "  - CASE WHEN LEAST($2::float8, b.tokens + GREATEST(0, $3::bigint - b.at) * $2::float8 / 60) >= 1"
        "    THEN 1 ELSE 0 END,"
        " at = GREATEST(b.at, $3::bigint)"
        " RETURNING allowed, tokens",
        {{address}, {std::to_string(per_minute)}, {std::to_string(t)}}, false, [&](const Result& r) {
          if (r.rows() != 1) return false;
          allowed = r.text(0, 0) == "t";
          tokens = std::strtod(r.text(0, 1).c_str(), nullptr);
          return true;
        });
    // Without the database this instance still counts on its own.
    if (!answered) return AccountStore::take_attempt(address, retry_after);
    if (!allowed) {
      const double missing = std::max(0.0, 1.0 - tokens);
      retry_after = std::max(1, static_cast<int>(missing * 60.0 / per_minute + 0.999));
    }
    return allowed;
  }

  bool lead_world() override {
    std::lock_guard<std::mutex> lock(lead_mutex_);
    if (leading_ && PQstatus(lead_) == CONNECTION_OK) return true;
    leading_ = false;
    if (!lead_ || PQstatus(lead_) != CONNECTION_OK) {
      PQfinish(lead_);
      lead_ = open_connection(uri_);
      if (PQstatus(lead_) != CONNECTION_OK) return false;
    }
    // A session lock: it lasts as long as this connection, so the server
    // frees it when the holder stops, crashes or is cut off.
    Result r(exec(lead_, "SELECT pg_try_advisory_lock($1::bigint)", {{kWorldLock}}));
    leading_ = r.ok() && r.rows() == 1 && r.text(0, 0) == "t";
    return leading_;
  }

  void release_world() override {
    std::lock_guard<std::mutex> lock(lead_mutex_);
    release_locked();
  }

  // Saved on the connection that holds the lock: a save that succeeds was
  // made by the current leader.
  bool save_world(const std::string& state, const std::string& feed) override {
    std::lock_guard<std::mutex> lock(lead_mutex_);
    if (!leading_) return false;
    Result r(exec(lead_,
                  "INSERT INTO world (id, state, feed, saved) VALUES (1, $1, $2, $3::bigint)"
                  " ON CONFLICT (id) DO UPDATE SET state = excluded.state, feed = excluded.feed,"
                  " saved = excluded.saved",
                  {{state}, {feed}, {std::to_string(now())}}));
    if (r.ok()) return true;
    // Whatever went wrong, this instance no longer counts as the leader; the
    // connection is dropped so the lock is surely free for another.
    PQfinish(lead_);
    lead_ = nullptr;
    leading_ = false;
    return false;
  }

  bool load_world(std::string& state, std::string& feed) override {
    return run("SELECT state, feed FROM world WHERE id = 1", {}, true, [&](const Result& r) {
      if (r.rows() != 1) return false;
      state = r.text(0, 0);
      feed = r.text(0, 1);
      return true;
    });
  }

 protected:
  RowResult insert_account(const AccountRow& row, std::string& id_out) override {
    RowResult out = RowResult::failure;
    // Not repeated on a broken connection: the first try may have been made.
    run("INSERT INTO accounts (username, email, salt, hash, iterations, display_name, created)"
        " VALUES ($1, $2, $3, $4, $5::integer, $6, $7::bigint) RETURNING id",
        {{row.username}, {row.email}, bytes(row.salt), bytes(row.hash), {std::to_string(row.iterations)},
         {row.display_name}, {std::to_string(row.created)}},
        false, [&](const Result& r) {
          if (r.ok() && r.rows() == 1) {
            id_out = r.text(0, 0);
            out = RowResult::ok;
          } else if (r.state() == "23505") {  // unique_violation
            out = RowResult::conflict;
          }
          return out != RowResult::failure;
        }, true);
    return out;
  }
  RowResult find_account(const std::string& username, AccountRow& out) override {
    return read_account(
        "SELECT id, username, salt, hash, iterations, display_name FROM accounts"
        " WHERE lower(username COLLATE \"C\") = lower($1 COLLATE \"C\")",
        username, out);
  }
  RowResult find_account_by_id(const std::string& id, AccountRow& out) override {
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos || id.size() > 18) {
      return RowResult::none;
    }
    return read_account("SELECT id, username, salt, hash, iterations, display_name FROM accounts WHERE id = $1::bigint",
                        id, out);
  }
  bool insert_session(const std::string& token_hash, const std::string& account_id, int64_t created) override {
    // Safe to repeat: the token is new, and a first try that did arrive
    // leaves the same row.
    return run("INSERT INTO sessions (token_hash, account_id, created) VALUES ($1, $2, $3::bigint)"
               " ON CONFLICT (token_hash) DO NOTHING",
               {bytes(token_hash), {account_id}, {std::to_string(created)}}, true);
  }
  RowResult find_session(const std::string& token_hash, std::string& account_id, int64_t& created) override {
    RowResult out = RowResult::failure;
    run("SELECT account_id, created FROM sessions WHERE token_hash = $1", {bytes(token_hash)}, true,
        [&](const Result& r) {
          out = r.rows() == 1 ? RowResult::ok : RowResult::none;
          if (out == RowResult::ok) {
            account_id = r.text(0, 0);
            created = r.integer(0, 1);
          }
          return true;
        });
    return out;
  }
  int delete_sessions(int64_t guest_cutoff, int64_t account_cutoff) override {
    int n = -1;
    run("DELETE FROM sessions WHERE (account_id LIKE 'guest-%' AND created <= $1::bigint)"
        " OR (account_id NOT LIKE 'guest-%' AND created <= $2::bigint)",
        {{std::to_string(guest_cutoff)}, {std::to_string(account_cutoff)}}, true, [&](const Result& r) {
          n = std::atoi(PQcmdTuples(r.r));
          return true;
        });
    return n;
  }

 private:
  // Frees the lock before the connection goes, so that another instance
  // can take it at once (the server would free it too, a moment later).
  void release_locked() {
    if (leading_ && PQstatus(lead_) == CONNECTION_OK) {
      Result r(exec(lead_, "SELECT pg_advisory_unlock($1::bigint)", {{kWorldLock}}));
    }
    PQfinish(lead_);
    lead_ = nullptr;
    leading_ = false;
  }

  RowResult read_account(const char* sql, const std::string& key, AccountRow& out) {
    RowResult result = RowResult::failure;
    run(sql, {{key}}, true, [&](const Result& r) {
      result = r.rows() == 1 ? RowResult::ok : RowResult::none;
      if (result == RowResult::ok) {
        out.id = r.text(0, 0);
        out.username = r.text(0, 1);
        out.salt = r.blob(0, 2);
        out.hash = r.blob(0, 3);
        out.iterations = static_cast<int>(r.integer(0, 4));
        out.display_name = r.text(0, 5);
      }
      return true;
    });
    return result;
  }

  // Runs one statement on a pooled connection and hands a successful result
  // to `use` (or, with `failed_too`, every result the server answered).
  // A statement that may be repeated (`repeatable`) is tried once more on a
  // fresh connection when the first one turns out to be broken, which is how
  // the first request after the database comes back succeeds. False when the
  // statement did not succeed or `use` returned false.
  template <typename Use>
  bool run(const char* sql, const std::vector<Param>& params, bool repeatable, Use use, bool failed_too = false) {
    for (int attempt = 0; attempt < (repeatable ? 2 : 1); ++attempt) {
      const size_t slot = borrow();
      if (slot == kNone) return false;
      PGconn*& c = slots_[slot];
      if (!c || PQstatus(c) != CONNECTION_OK) {
        PQfinish(c);
        c = open_connection(uri_);
      }
      if (PQstatus(c) != CONNECTION_OK) {
        give_back(slot);
        return false;  // the database cannot be reached: no point trying again now
      }
      Result r(exec(c, sql, params));
      const bool broken = PQstatus(c) != CONNECTION_OK;
      const bool answered = r.ok() || (failed_too && !broken && r.r);
      const bool used = answered && use(r);
      give_back(slot);
      if (answered) return used;
      if (!broken) return false;
    }
    return false;
  }
  bool run(const char* sql, const std::vector<Param>& params, bool repeatable) {
    return run(sql, params, repeatable, [](const Result&) { return true; });
  }

  static constexpr size_t kNone = static_cast<size_t>(-1);
  // A free connection slot, waiting while all are in use; kNone when none
  // came free within 10 s.
  size_t borrow() {
    std::unique_lock<std::mutex> lock(pool_mutex_);
    if (!pool_free_.wait_for(lock, std::chrono::seconds(10), [&] { return !free_.empty(); })) return kNone;
    const size_t slot = free_.back();
    free_.pop_back();
    return slot;
  }
  void give_back(size_t slot) {
    {
      std::lock_guard<std::mutex> lock(pool_mutex_);
      free_.push_back(slot);
    }
    pool_free_.notify_one();
  }

  // Brings the database to the newest schema in one transaction. Instances
  // starting together take turns through a transaction-scoped lock.
  bool migrate(PGconn* c, std::string& why) {
    auto step = [&](const char* sql, const std::vector<Param>& params = {}) {
      Result r(exec(c, sql, params));
      if (!r.ok()) why = PQerrorMessage(c);
      return r.ok();
    };
    auto script = [&](const char* sql) {
      Result r(PQexec(c, sql));  // several statements, no parameters
      if (!r.ok()) why = PQerrorMessage(c);
      return r.ok();
    };
    if (!script("BEGIN")) return false;
    int64_t version = 0;
    bool ok = step("SELECT pg_advisory_xact_lock($1::bigint)", {{kMigrationLock}}) &&
              script("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    if (ok) {
      Result r(exec(c, "SELECT coalesce(max(version), 0) FROM schema_version", {}));
      ok = r.ok() && r.rows() == 1;
      if (ok) version = r.integer(0, 0);
      else why = PQerrorMessage(c);
    }
    const int64_t newest = static_cast<int64_t>(std::size(kMigrations));
    for (int64_t v = version; ok && v < newest; ++v) ok = script(kMigrations[v]);
    if (ok && version < newest) {
      ok = step("DELETE FROM schema_version") &&
           step("INSERT INTO schema_version (version) VALUES ($1::integer)", {{std::to_string(newest)}});
    }
    if (!ok) {
      Result rollback(PQexec(c, "ROLLBACK"));
      return false;
    }
    return script("COMMIT");
  }

  std::string uri_;
  std::mutex pool_mutex_;
  std::condition_variable pool_free_;
  std::vector<PGconn*> slots_;
  std::vector<size_t> free_;

  std::mutex lead_mutex_;
  PGconn* lead_ = nullptr;
  bool leading_ = false;

  std::mutex prune_mutex_;
  int64_t pruned_at_ = 0;
};

}  // namespace

std::unique_ptr<AccountStore> open_postgresql_store(const std::string& uri, StoreSettings settings,
                                                    std::string* error_out) {
  auto store = std::make_unique<PostgresqlStore>(std::move(settings), uri);
  if (!store->open(error_out)) return nullptr;
  return store;
}

}  // namespace varnholt::tools
