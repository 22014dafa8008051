/*
 * Applies the account rules on top of the row operations that each database engine supplies: it
 * checks input, derives password hashes, issues session tokens and judges their age. Registration,
 * login and guest sign-in all end in new_session, which hands the token to the caller and stores
 * only its hash. session() goes the other way, from token to hash to session row to account.
 * Issuing a session also triggers the cleanup of old ones. Issue, expiry and cleanup read the one
 * clock in the settings, so they agree.
 */
#include "demo_server/account_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

namespace varnholt::tools {

namespace {

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

std::string random_bytes(size_t n) {
  std::string b(n, '\0');
  // An empty result means the generator failed; the callers treat that as a failure and issue
  // nothing.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n)) != 1) b.clear();
  return b;
}

std::string pbkdf2(const std::string& password, const std::string& salt, int iterations) {
  std::string out(32, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), 32, reinterpret_cast<unsigned char*>(out.data())) != 1) {
    out.clear();
  }
  return out;
}

std::string sha256(const std::string& s) {
  std::string out(32, '\0');
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha256(), nullptr);
  return out;
}

bool valid_name(const std::string& name) {
  if (name.size() < 3 || name.size() > 32) return false;
  // Read as unsigned char, the bytes of UTF-8 letters lie above 0x7F and pass; as signed values
  // they would be negative and fail the first test. The length above counts bytes too.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

int64_t system_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_guest(const std::string& account_id) { return account_id.rfind("guest-", 0) == 0; }

// A guest's display name is made from the tag in its account id.
std::string guest_display(const std::string& account_id) { return "Svečias-" + account_id.substr(6, 4); }

}  // namespace

AccountStore::AccountStore(StoreSettings settings)
    : local_limit_(settings.auth_attempts_per_minute), settings_(std::move(settings)) {
  // now() calls this without a check, so it must not stay empty.
  if (!settings_.now) settings_.now = system_seconds;
}

bool AccountStore::take_attempt(const std::string& address, int& retry_after) {
  // On the store's clock, as the shared limits are.
  const RateLimiter::Clock::time_point t{std::chrono::seconds(now())};
  if (local_limit_.allow(address, t)) return true;
  retry_after = local_limit_.retry_after(address, t);
  return false;
}

void AccountStore::sweep_if_due(int64_t now) {
  {
    // Claims the minute under the lock and deletes after releasing it, so other threads return at
    // once instead of waiting for the database.
    std::lock_guard<std::mutex> lock(sweep_mutex_);
    if (now - last_sweep_ < 60) return;
    last_sweep_ = now;
  }
  // The cutoffs match the test in session(). With a guest lifetime of 86400, a session created at
  // 1000 is refused from 87400 on, and at 87400 the cutoff is 1000, which removes it.
  delete_sessions(now - settings_.lifetimes.guest.count(), now - settings_.lifetimes.account.count());
}

int AccountStore::remove_expired() {
  const int64_t t = now();
  {
    std::lock_guard<std::mutex> lock(sweep_mutex_);
    last_sweep_ = t;
  }
  // A failed delete gives -1, reported here as nothing removed.
  return std::max(0, delete_sessions(t - settings_.lifetimes.guest.count(), t - settings_.lifetimes.account.count()));
}

bool AccountStore::new_session(const std::string& account_id, Session& out) {
  const std::string raw = random_bytes(32);
  if (raw.empty()) return false;
  out.token = hex(raw);
  out.account_id = account_id;
  const int64_t t = now();
  sweep_if_due(t);
  // The hash is taken over the 64 hex characters, not the 32 raw bytes; session() has to hash the
  // same text.
  return insert_session(sha256(out.token), account_id, t);
}

AuthOutcome AccountStore::register_account(const std::string& username, const std::string& email,
                                           const std::string& password, Session& out) {
  if (!valid_name(username) || password.size() < 6 || email.find('@') == std::string::npos) {
    return AuthOutcome::bad_input;
  }
  AccountRow row;
  row.username = username;
  row.email = email;
  row.salt = random_bytes(16);
  row.hash = pbkdf2(password, row.salt, settings_.pbkdf2_iterations);
  row.iterations = settings_.pbkdf2_iterations;
  row.display_name = username;
  row.created = now();
  // One check for both failures, made before the insert: a row without salt or hash must not reach
  // the table.
  if (row.salt.empty() || row.hash.empty()) return AuthOutcome::unavailable;
  std::string id;
  // Whether the name is free is decided by the insert itself; there is no earlier look-up that a
  // second registration could overtake.
  switch (insert_account(row, id)) {
    case RowResult::ok: break;
    case RowResult::conflict: return AuthOutcome::name_taken;
    default: return AuthOutcome::unavailable;
  }
  if (!new_session(id, out)) return AuthOutcome::unavailable;
  out.username = username;
  out.display_name = username;
  return AuthOutcome::ok;
}

AuthOutcome AccountStore::login(const std::string& username, const std::string& password, Session& out) {
  if (username.empty() || password.empty()) return AuthOutcome::bad_input;
  AccountRow row;
  const RowResult found = find_account(username, row);
  if (found == RowResult::failure) return AuthOutcome::unavailable;
  const bool known = found == RowResult::ok;
  // An unknown name costs the same work as a wrong password.
  const std::string computed = pbkdf2(password, known ? row.salt : std::string(16, '\0'),
                                      known && row.iterations > 0 ? row.iterations : settings_.pbkdf2_iterations);
  // The sizes are compared first because the comparison reads row.hash.size() bytes from both
  // sides. CRYPTO_memcmp takes the same time wherever the first difference lies.
  if (!known || computed.size() != row.hash.size() ||
      CRYPTO_memcmp(computed.data(), row.hash.data(), row.hash.size()) != 0) {
    return AuthOutcome::wrong_password;
  }
  if (!new_session(row.id, out)) return AuthOutcome::unavailable;
  out.username = row.username;
  out.display_name = row.display_name;
  return AuthOutcome::ok;
}

AuthOutcome AccountStore::guest(Session& out) {
  const std::string tag = random_bytes(3);
  if (tag.empty()) return AuthOutcome::unavailable;
  // Three bytes give six hex digits, as in guest-a1b2c3, whose display name uses a1b2. No account
  // row is written; the prefix of the id marks the guest.
  const std::string id = "guest-" + hex(tag);
  if (!new_session(id, out)) return AuthOutcome::unavailable;
  out.username = "Guest";
  out.display_name = guest_display(id);
  return AuthOutcome::ok;
}

AuthOutcome AccountStore::session(const std::string& token, Session& out) {
  // Only text that hex() could have made from 32 bytes is looked up; anything else is refused
  // without a query.
  if (token.size() != 64 || token.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return AuthOutcome::unknown_session;
  }
  std::string account_id;
  int64_t created = 0;
  const RowResult r = find_session(sha256(token), account_id, created);
  if (r == RowResult::failure) return AuthOutcome::unavailable;
  if (r != RowResult::ok) return AuthOutcome::unknown_session;
  const auto lifetime = is_guest(account_id) ? settings_.lifetimes.guest : settings_.lifetimes.account;
  if (now() - created >= lifetime.count()) return AuthOutcome::unknown_session;
  out.token = token;
  out.account_id = account_id;
  if (is_guest(account_id)) {
    out.username = "Guest";
    out.display_name = guest_display(account_id);
    return AuthOutcome::ok;
  }
  AccountRow row;
  const RowResult a = find_account_by_id(account_id, row);
  if (a == RowResult::failure) return AuthOutcome::unavailable;
  // A session whose account no longer exists counts as unknown.
  if (a != RowResult::ok) return AuthOutcome::unknown_session;
  out.username = row.username;
  out.display_name = row.display_name;
  return AuthOutcome::ok;
}

std::unique_ptr<AccountStore> open_account_store(const std::string& db, StoreSettings settings,
                                                 std::string* error_out) {
  if (db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0) {
    return open_postgresql_store(db, std::move(settings), error_out);
  }
  // The prefix "sqlite:" is 7 characters long; without it the whole text is the path.
  const std::string path = db.rfind("sqlite:", 0) == 0 ? db.substr(7) : db;
  if (path.empty()) {
    if (error_out) *error_out = "no database named: --db sqlite:PATH or --db postgresql://…";
    return nullptr;
  }
  return open_sqlite_store(path, std::move(settings), error_out);
}

}  // namespace varnholt::tools
