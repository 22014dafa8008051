#include "core/session_store.h"

#include "platform/files.h"
#include "platform/secret_store.h"

namespace varnholt {

namespace {

// Present from the start of a sign-out until every stored copy is gone. It
// holds nothing secret.
std::filesystem::path pending_removal_path(const std::filesystem::path& dir) {
  return dir / "launcher_session.signed_out";
}

bool removal_pending(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::exists(pending_removal_path(dir), ec) || ec;
}

bool clear_pending_removal(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove(pending_removal_path(dir), ec);
  return !ec;
}

}  // namespace

std::string load_session(const std::filesystem::path& config_dir, StoredSession& stored) {
  if (removal_pending(config_dir)) {
    stored.known = false;
    save_session(config_dir, "", stored);
    return {};
  }
  // A lookup that fails reads as "" too; recording it as known keeps a later
  // save of the same empty session from removing a copy it never saw.
  stored.token = load_session_token(config_dir);
  stored.known = true;
  return stored.token;
}

bool save_session(const std::filesystem::path& config_dir, const std::string& token, StoredSession& stored) {
  if (stored.known && stored.token == token) return true;
  stored.known = false;
  if (token.empty()) {
    // Noted before the removal starts, so that a removal that fails, hangs or
    // is cut short by the end of the process is never read back as a session.
    write_file_atomically(pending_removal_path(config_dir), "", false);
    if (!store_session_token(config_dir, "")) return false;
  } else if (!store_session_token(config_dir, token)) {
    return false;
  }
  // The storage now holds exactly `token`; an older pending removal is done
  // (the new copy replaced whatever it was to remove).
  if (!clear_pending_removal(config_dir)) return false;
  stored.token = token;
  stored.known = true;
  return true;
}

}  // namespace varnholt
