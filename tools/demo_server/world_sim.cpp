#include "demo_server/world_sim.h"

#include <algorithm>

namespace varnholt::tools {

namespace {
const char* const kNames[] = {"Aistė", "Mindaugas", "Rūta", "Žygimantas", "Gabija", "Vytautas", "Eglė",
                              "Kęstutis", "Ugnė", "Dovydas", "Milda", "Šarūnas", "Austėja", "Lukas",
                              "Jūratė", "Tadas", "Vaiva", "Ąžuolas", "Liepa", "Darius"};
const char* const kZones[] = {"mistwood", "emberdeep", "orvendas", "varnholt_keep", "ashen_coast"};
const char* const kCapes[] = {"", "ember", "frost", "gold", "void", "tidal"};
}  // namespace

WorldSim::WorldSim(uint32_t seed) : rng_(seed) {
  news("Pasaulio Bosas Vorthrax pabudo Pelenų gelmėse.");
  news("Savaitgalį – dviguba patirtis visiems kariams!");
}

void WorldSim::news(const std::string& line) {
  news_.push_front(line);
  while (news_.size() > 8) news_.pop_back();
}

void WorldSim::step_second() {
  std::uniform_int_distribution<int> pct(0, 99);
  // Players come and go.
  if (online_.size() < 4 || (online_.size() < 14 && pct(rng_) < 18)) {
    Player p;
    p.rsn = kNames[rng_() % std::size(kNames)];
    p.rsn += std::to_string(rng_() % 90 + 10);
    p.combat = 3 + static_cast<int>(rng_() % 120);
    p.total = 19 + static_cast<int>(rng_() % 2000);
    p.zone = kZones[rng_() % std::size(kZones)];
    p.cape = kCapes[rng_() % std::size(kCapes)];
    online_.push_back(p);
  } else if (online_.size() > 4 && pct(rng_) < 10) {
    online_.erase(online_.begin() + static_cast<long>(rng_() % online_.size()));
  }
  // The boss.
  if (respawn_ > 0) {
    if (--respawn_ == 0) {
      boss_hp_ = boss_max_;
      damage_.clear();
      news("Vorthrax vėl pakilo iš pelenų!");
    }
    return;
  }
  for (const auto& p : online_) {
    if (pct(rng_) < 60) {
      const int64_t hit = 300 + static_cast<int64_t>(rng_() % 1200) + p.combat * 10;
      damage_[p.rsn] += hit;
      boss_hp_ -= hit;
    }
  }
  if (boss_hp_ <= 0) {
    boss_hp_ = 0;
    respawn_ = 45;
    ++kills_;
    auto top = std::max_element(damage_.begin(), damage_.end(),
                                [](const auto& a, const auto& b) { return a.second < b.second; });
    news(top == damage_.end() ? "Vorthrax nukautas!"
                              : top->first + " sudavė lemiamą smūgį – Vorthrax nukautas!");
  }
}

nlohmann::json WorldSim::snapshot(std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!started_) {
    started_ = true;
    last_ = now;
    // Start with some history so the first look is alive.
    for (int i = 0; i < 90; ++i) step_second();
  }
  int steps = 0;
  while (now - last_ >= std::chrono::seconds(1) && steps < 3600) {
    last_ += std::chrono::seconds(1);
    step_second();
    ++steps;
  }
  // The world runs faster than the clock so that a few polls show movement.
  for (int i = 0; i < 4; ++i) step_second();

  std::vector<std::pair<std::string, int64_t>> top(damage_.begin(), damage_.end());
  std::sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (top.size() > 5) top.resize(5);
  nlohmann::json damagers = nlohmann::json::array();
  for (const auto& [name, dmg] : top) damagers.push_back({{"rsn", name}, {"damage", dmg}});
  nlohmann::json players = nlohmann::json::array();
  for (const auto& p : online_) {
    players.push_back({{"rsn", p.rsn}, {"combat_level", p.combat}, {"total_level", p.total}, {"zone", p.zone},
                       {"cape", p.cape}});
  }
  nlohmann::json lines = nlohmann::json::array();
  for (const auto& n : news_) lines.push_back({{"text", n}});
  return {{"online_count", static_cast<int>(online_.size())},
          {"world_boss",
           {{"name", "Vorthrax, Pelenų Valdovas"},
            {"tier", "PASAULIO BOSAS"},
            {"hp", boss_hp_},
            {"max_hp", boss_max_},
            {"hp_pct", static_cast<int>(boss_hp_ * 100 / boss_max_)},
            {"alive", respawn_ == 0},
            {"respawn_sec", respawn_},
            {"top_damagers", damagers}}},
          {"players", players},
          {"announcements", lines}};
}

}  // namespace varnholt::tools
