#pragma once
// A small live world for the demo server: a world boss that simulated players
// wear down and that respawns, players joining and leaving, and news lines.
// One step is one second of the world. Its whole state can be written out
// and read back, so that another instance carries on where one stopped.
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnholt::tools {

class WorldSim {
 public:
  // A new world with some history, so that the first look is alive.
  explicit WorldSim(uint32_t seed = 687);
  void advance(int seconds);
  // The world feed's answer.
  nlohmann::json feed() const;
  std::string state() const;
  // Takes a state written by state(); false (and no change) for anything else.
  bool restore(const std::string& state);

 private:
  struct Player {
    std::string rsn;
    int combat = 3, total = 19;
    std::string zone, cape;
  };
  void step_second();
  void news(const std::string& line);

  std::mt19937 rng_;
  int64_t boss_max_ = 2500000, boss_hp_ = 2500000;
  int respawn_ = 0;
  int kills_ = 0;
  std::vector<Player> online_;
  std::map<std::string, int64_t> damage_;
  std::deque<std::string> news_;
};

}  // namespace varnholt::tools
