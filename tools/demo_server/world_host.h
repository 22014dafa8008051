#pragma once
// This instance's side of the live world. Whichever instance leads (the
// store decides, see AccountStore::lead_world) advances the world once a
// second and saves it; every other instance loads what was saved. A new
// leader carries on from the last save, so the world goes on unbroken when
// the leading instance stops or dies. Polls are answered from memory.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "demo_server/account_store.h"
#include "demo_server/world_sim.h"

namespace varnholt::tools {

class WorldHost {
 public:
  // `look` is how often the host checks for the lead and reloads the world.
  explicit WorldHost(AccountStore& store, std::chrono::milliseconds look = std::chrono::milliseconds(250));
  ~WorldHost();
  WorldHost(const WorldHost&) = delete;
  WorldHost& operator=(const WorldHost&) = delete;

  // Takes a first look (so the feed is there for the first request), then
  // keeps looking on a thread of its own.
  void start();
  // Stops and gives up the lead.
  void stop();
  // The feed answer as this instance last saw it.
  std::shared_ptr<const std::string> feed() const;
  bool leading() const;

 private:
  void look(std::chrono::steady_clock::time_point now);
  void publish(std::string feed);

  AccountStore& store_;
  const std::chrono::milliseconds every_;
  std::unique_ptr<WorldSim> sim_;  // while leading
  std::chrono::steady_clock::time_point stepped_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool leading_ = false;
  std::shared_ptr<const std::string> feed_;
  std::thread thread_;
};

}  // namespace varnholt::tools
