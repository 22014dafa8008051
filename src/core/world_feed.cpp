/*
 * Fetches the world state from the configured server and folds it into the launcher's shared
 * snapshot. One refresh copies the address under the mutex, makes the request with the mutex free,
 * parses the body into a local document, then takes the mutex again to write the result. Parsing
 * is kept apart from applying, so a body that is not JSON changes nothing in the snapshot but the
 * live flag.
 */
#include "core/answer_readers.h"
#include "core/json_read.h"
#include "core/launcher_backend.h"
#include "core/request_limits.h"
#include "net/http_client.h"

#include <chrono>

namespace varnholt {

void LauncherBackend::refresh_world_once() {
  std::string base;
  {
    std::lock_guard<std::mutex> lock(mutex);
    base = settings.server_url;
  }
  base = strip_trailing_slashes(base);
  // No server configured: the snapshot keeps its values, world_live included.
  if (base.empty()) return;
  HttpResult r = http_get_string(base + "/api/multiplayer/world", "",
                                 request_options(6000, kWorldFeedMaxBytes, nullptr, &stop_requested));
  Json doc;
  if (!r.ok || !parse_world_answer(r.body, doc)) {
    // Only the flag drops; the last good values and their world_fed_unix time stay.
    std::lock_guard<std::mutex> lock(mutex);
    snapshot.world_live = false;
    return;
  }
  std::lock_guard<std::mutex> lock(mutex);
  apply_world_answer(doc, r.elapsed_ms, snapshot);
  // Set for each answer that parsed, even if applying it ended early at an unusable member.
  snapshot.world_live = true;
  snapshot.world_fed_unix =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool parse_world_answer(const std::string& body, Json& doc) {
  try {
    // If parse throws, the assignment does not happen and doc keeps what it held.
    doc = Json::parse(body);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Values are stored in reading order; a member of an unusable type ends the
// answer there, and what was stored before it stays.
void apply_world_answer(const Json& doc, double elapsed_ms, LauncherSnapshot& s) {
  try {
    s.server_online = true;
    // The fraction is cut off: 41.9 ms is stored as 41.
    s.ping_ms = static_cast<int32_t>(elapsed_ms);
    s.online_count = json_int32_or(doc, "online_count", 0);
    auto boss = doc.find("world_boss");
    if (boss != doc.end() && boss->is_object()) {
      const Json& b = *boss;
      // A missing name keeps the previous one, whereas the other boss fields fall back to fixed
      // values.
      s.boss_name = json_string_or(b, "name", s.boss_name);
      s.boss_tier = json_string_or(b, "tier", "PASAULIO BOSAS");
      s.boss_hp = json_int64_or(b, "hp", 0);
      s.boss_max_hp = json_int64_or(b, "max_hp", 1);
      s.boss_hp_pct = json_int32_or(b, "hp_pct", 0);
      s.boss_alive = json_bool_or(b, "alive", true);
      s.boss_respawn_sec = json_int32_or(b, "respawn_sec", 0);
      // Cleared before the array is looked up, so a boss without top_damagers ends with an empty
      // list. Players and announcements are cleared only when their array is present.
      s.top_damagers.clear();
      auto top = b.find("top_damagers");
      if (top != b.end() && top->is_array()) {
        for (const Json& e : *top) {
          std::string name = json_string_or(e, "rsn", "Karys");
          s.top_damagers.emplace_back(std::move(name), json_int64_or(e, "damage", 0));
        }
      }
    }
    auto players = doc.find("players");
    if (players != doc.end() && players->is_array()) {
      s.online_players.clear();
      for (const Json& e : *players) {
        OnlinePlayerInfo p;
        p.rsn = json_string_or(e, "rsn", "Karys");
        p.combat_level = json_int32_or(e, "combat_level", 3);
        p.total_level = json_int32_or(e, "total_level", 19);
        p.zone = json_string_or(e, "zone", "mistwood");
        p.cape = json_string_or(e, "cape", "");
        s.online_players.push_back(std::move(p));
      }
    }
    auto news = doc.find("announcements");
    if (news != doc.end() && news->is_array()) {
      s.announcements.clear();
      for (const Json& e : *news) s.announcements.push_back(json_string_or(e, "text", ""));
    }
  } catch (const std::exception&) {
  }
}

}  // namespace varnholt
