/*
 * Simulates a boss fight one second at a time, drawing its random choices from one generator. A
 * step first lets a player join or leave, then either counts down the respawn or lets those online
 * hit the boss. feed() turns the result into the public answer without changing anything, while
 * state() and restore() carry the generator along with the world, so a restored world continues
 * with the same draws.
 */
#include "demo_server/world_sim.h"

#include <algorithm>
#include <sstream>

namespace varnholt::tools {

namespace {
const char* const kNames[] = {"Aistė", "Mindaugas", "Rūta", "Žygimantas", "Gabija", "Vytautas", "Eglė",
                              "Kęstutis", "Ugnė", "Dovydas", "Milda", "Šarūnas", "Austėja", "Lukas",
                              "Jūratė", "Tadas", "Vaiva", "Ąžuolas", "Liepa", "Darius"};
const char* const kZones[] = {"mistwood", "emberdeep", "orvendas", "varnholt_keep", "ashen_coast"};
const char* const kCapes[] = {"", "ember", "frost", "gold", "void", "tidal"};
}  // namespace

WorldSim::WorldSim(uint32_t seed) : rng_(seed) {
  // These lines go in first, so that news from the 90 steps lands above them.
  news("Pasaulio Bosas Vorthrax pabudo Pelenų gelmėse.");
  news("Savaitgalį – dviguba patirtis visiems kariams!");
  advance(90);
}

void WorldSim::advance(int seconds) {
  for (int i = 0; i < seconds; ++i) step_second();
}

void WorldSim::news(const std::string& line) {
  news_.push_front(line);
  while (news_.size() > 8) news_.pop_back();
}

void WorldSim::step_second() {
  // Below 4 players one joins without a draw, from 4 to 13 one joins on 18 of 100 draws, and at 14
  // none does. When nobody joined and more than 4 are online, one leaves on 10 of 100 draws, so
  // the count settles between 4 and 14.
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
    // The step that reaches 0 only refills the boss; hits start on the next one. Damage is cleared
    // here and not at the kill, so the feed still shows the top damagers during the countdown.
    if (--respawn_ == 0) {
      boss_hp_ = boss_max_;
      damage_.clear();
      news("Vorthrax vėl pakilo iš pelenų!");
    }
    return;
  }
  for (const auto& p : online_) {
    if (pct(rng_) < 60) {
      // At combat 100 a hit is 1300 to 2499: 300, plus 0 to 1199, plus 1000.
      const int64_t hit = 300 + static_cast<int64_t>(rng_() % 1200) + p.combat * 10;
      damage_[p.rsn] += hit;
      boss_hp_ -= hit;
    }
  }
  if (boss_hp_ <= 0) {
    boss_hp_ = 0;
    respawn_ = 45;
    ++kills_;
    // Takes the largest total since the last respawn, not the last hit; on a tie the first name in
    // map order wins. Players who left still count, as their entries stay.
    auto top = std::max_element(damage_.begin(), damage_.end(),
                                [](const auto& a, const auto& b) { return a.second < b.second; });
    news(top == damage_.end() ? "Vorthrax nukautas!"
                              : top->first + " sudavė lemiamą smūgį – Vorthrax nukautas!");
  }
}

nlohmann::json WorldSim::feed() const {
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
  // The percentage rounds down, so 24999 of 2500000 gives 0 while alive is still true.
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

std::string WorldSim::state() const {
  std::ostringstream rng;
  rng << rng_;
  nlohmann::json players = nlohmann::json::array();
  // Fields are stored by position, and restore() reads them back in this order.
  for (const auto& p : online_) players.push_back({p.rsn, p.combat, p.total, p.zone, p.cape});
  return nlohmann::json{{"rng", rng.str()},         {"boss_max", boss_max_}, {"boss_hp", boss_hp_},
                        {"respawn", respawn_},      {"kills", kills_},       {"online", players},
                        {"damage", damage_},        {"news", news_}}
      .dump();
}

bool WorldSim::restore(const std::string& state) {
  try {
    const nlohmann::json s = nlohmann::json::parse(state);
    std::mt19937 rng;
    std::istringstream in(s.at("rng").get<std::string>());
    in >> rng;
    if (!in) return false;
    std::vector<Player> online;
    for (const auto& p : s.at("online")) {
      online.push_back({p.at(0).get<std::string>(), p.at(1).get<int>(), p.at(2).get<int>(), p.at(3).get<std::string>(),
                        p.at(4).get<std::string>()});
    }
    const auto boss_max = s.at("boss_max").get<int64_t>();
    // feed() divides by the maximum, so zero must not get in.
    if (boss_max <= 0) return false;
    auto damage = s.at("damage").get<std::map<std::string, int64_t>>();
    auto news = s.at("news").get<std::deque<std::string>>();
    boss_hp_ = std::clamp<int64_t>(s.at("boss_hp").get<int64_t>(), 0, boss_max);
    respawn_ = std::max(0, s.at("respawn").get<int>());
    kills_ = s.at("kills").get<int>();
    boss_max_ = boss_max;
    rng_ = rng;
    online_ = std::move(online);
    damage_ = std::move(damage);
    news_ = std::move(news);
    return true;
  } catch (const std::exception&) {
    // A parse error, a missing key or a wrong type throws and ends here.
    return false;
  }
}

}  // namespace varnholt::tools
