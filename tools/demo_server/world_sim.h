#pragma once
// A small live world for the demo server: a world boss that simulated players
// wear down and that respawns, players joining and leaving, and news lines.
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnholt::tools {

class WorldSim {
 public:
  explicit WorldSim(uint32_t seed = 687);
  // Advances the world to `now` and returns the feed's answer.
  nlohmann::json snapshot(std::chrono::steady_clock::time_point now);

 private:
  struct Player {
    std::string rsn;
    int combat = 3, total = 19;
    std::string zone, cape;
  };
  void step_second();
  void news(const std::string& line);

  std::mutex mutex_;
  std::mt19937 rng_;
  std::chrono::steady_clock::time_point last_;
  bool started_ = false;
  int64_t boss_max_ = 2500000, boss_hp_ = 2500000;
  int respawn_ = 0;
  int kills_ = 0;
  std::vector<Player> online_;
  std::map<std::string, int64_t> damage_;
  std::deque<std::string> news_;
};

}  // namespace varnholt::tools
