#include <fstream>

#include "core/json_read.h"
#include "core/launcher_backend.h"
#include "platform/files.h"

namespace varnholt {

namespace {

// The file's own type rules: integers must be integers (no fractions, no
// booleans), booleans booleans, strings strings. A member of another type is
// skipped and the others still apply.
void take_string(const Json& obj, const char* key, std::string& field) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) field = it->get<std::string>();
}
void take_int(const Json& obj, const char* key, int32_t& field) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return;
  field = it->is_number_unsigned() ? static_cast<int32_t>(it->get<uint64_t>())
                                   : static_cast<int32_t>(it->get<int64_t>());
}
void take_bool(const Json& obj, const char* key, bool& field) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_boolean()) field = it->get<bool>();
}

}  // namespace

void LauncherBackend::load_config() {
  std::lock_guard<std::mutex> lock(mutex);
  Json doc;
  {
    // Closed before anything below rewrites the file (Windows cannot replace
    // a file that is still open).
    std::ifstream in(config_path);
    if (!in) return;
    try {
      in >> doc;  // one value; whatever follows it is ignored
    } catch (const std::exception&) {
      return;
    }
  }
  if (!doc.is_object()) return;
  take_string(doc, "server_url", settings.server_url);
  take_string(doc, "graphics_preset", settings.graphics_preset);
  take_int(doc, "display_mode", settings.display_mode);
  take_int(doc, "fps_cap", settings.fps_cap);
  take_bool(doc, "show_fps_hud", settings.show_fps_hud);
  take_bool(doc, "vsync", settings.vsync);
  take_int(doc, "download_limit_kib", settings.download_limit_kib);
  take_bool(doc, "lan_sharing", settings.lan_sharing);
  take_int(doc, "lan_upload_limit_kib", settings.lan_upload_limit_kib);
  std::string clear_token;
  take_string(doc, "auth_token", clear_token);
  take_string(doc, "account_id", settings.account_id);
  take_string(doc, "rsn", settings.rsn);
  take_string(doc, "username", settings.username);
  if (clear_token.empty()) {
    if (session_folder_private) settings.auth_token = load_session(config_dir, stored_session);
    return;
  }
  // An older file held the token in the clear: move it into the protected
  // storage and rewrite the file without it now, not at some later save. When
  // the storage refuses it the file stays as it is, so the session is not lost.
  // In a folder that others can write into, the token is not stored at all:
  // it stays for this run only, and the file loses its clear copy at once.
  settings.auth_token = clear_token;
  if (!session_folder_private || save_session(config_dir, clear_token, stored_session)) save_config_locked();
}

void LauncherBackend::save_config_locked() {
  Json doc = Json::object();
  doc["server_url"] = settings.server_url;
  doc["graphics_preset"] = settings.graphics_preset;
  doc["display_mode"] = settings.display_mode;
  doc["fps_cap"] = settings.fps_cap;
  doc["show_fps_hud"] = settings.show_fps_hud;
  doc["vsync"] = settings.vsync;
  doc["download_limit_kib"] = settings.download_limit_kib;
  doc["lan_sharing"] = settings.lan_sharing;
  doc["lan_upload_limit_kib"] = settings.lan_upload_limit_kib;
  doc["auth_token"] = "";
  doc["account_id"] = settings.account_id;
  doc["rsn"] = settings.rsn;
  doc["username"] = settings.username;
  // Text that is not valid UTF-8 is written with replacement characters
  // rather than failing the whole save.
  std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace);

  if (session_folder_private) save_session(config_dir, settings.auth_token, stored_session);
  write_file_atomically(config_path, text, true);
}

void LauncherBackend::update_settings(const LauncherSettings& next) {
  std::lock_guard<std::mutex> lock(mutex);
  settings = next;
  save_config_locked();
}

LauncherSettings LauncherBackend::get_settings() {
  std::lock_guard<std::mutex> lock(mutex);
  return settings;
}

}  // namespace varnholt
