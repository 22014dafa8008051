#pragma once
// The session token in the protected per-user storage, with the memory of a
// sign-out whose removal has not happened yet: such a sign-out is retried at
// the next save or start, and until it succeeds nothing stored is taken for a
// session.
#include <filesystem>
#include <string>

namespace varnholt {

// What the protected storage is known to hold, so that a save that keeps the
// session does not go to the storage (and the Secret Service) again.
struct StoredSession {
  std::string token;
  bool known = false;
};

// The token to sign in with at start. While a removal is pending it is retried
// here and the result is "" whatever the storage still holds.
std::string load_session(const std::filesystem::path& config_dir, StoredSession& stored);

// Brings the protected storage to `token` (empty = signed out) unless it is
// known to hold it already. False when that did not happen; the next call
// tries again.
bool save_session(const std::filesystem::path& config_dir, const std::string& token, StoredSession& stored);

}  // namespace varnholt
