/*
 * Keeps a current feed text in memory by looking at the store once from start() and then once per
 * interval on a thread. Each look either advances, saves and publishes the world as leader, or
 * publishes what the store last held. sim_ needs no lock, since start() uses it before the thread
 * exists and stop() after joining it; mutex_ guards feed_, leading_ and stopping_.
 */
#include "demo_server/world_host.h"

namespace varnholt::tools {

WorldHost::WorldHost(AccountStore& store, std::chrono::milliseconds look) : store_(store), every_(look) {}

WorldHost::~WorldHost() { stop(); }

void WorldHost::start() {
  if (thread_.joinable()) return;
  look(std::chrono::steady_clock::now());
  if (!feed()) publish(WorldSim().feed().dump());  // nothing saved yet and someone else leads
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for returns false on a timeout, which means another look, and true once stopping_ is
    // set. The lock is dropped around look() because look() takes the same mutex.
    while (!wake_.wait_for(lock, every_, [&] { return stopping_; })) {
      lock.unlock();
      look(std::chrono::steady_clock::now());
      lock.lock();
    }
  });
}

void WorldHost::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (sim_) {
    store_.release_world();
    sim_.reset();
  }
}

std::shared_ptr<const std::string> WorldHost::feed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return feed_;
}

bool WorldHost::leading() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return leading_;
}

void WorldHost::publish(std::string feed) {
  auto f = std::make_shared<const std::string>(std::move(feed));
  std::lock_guard<std::mutex> lock(mutex_);
  feed_ = std::move(f);
}

void WorldHost::look(std::chrono::steady_clock::time_point now) {
  using std::chrono::seconds;
  std::string state, feed;
  if (!store_.lead_world()) {
    sim_.reset();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      leading_ = false;
    }
    // Following; when the database cannot be read the last feed stays.
    if (store_.load_world(state, feed)) publish(std::move(feed));
    return;
  }
  bool save = false;
  if (!sim_) {
    // Just took the lead: carry on from the last save.
    sim_ = std::make_unique<WorldSim>();
    if (store_.load_world(state, feed)) sim_->restore(state);
    stepped_ = now;
    save = true;
  }
  const auto due = std::chrono::duration_cast<seconds>(now - stepped_).count();
  if (due > 0) {
    // Only whole seconds are spent: after 2.7 s the world steps twice and 0.7 s stays for later
    // looks. After 5000 s it steps 3600 times, yet stepped_ moves the full 5000, so the rest is
    // dropped.
    sim_->advance(static_cast<int>(std::min<long long>(due, 3600)));
    stepped_ += seconds(due);
    save = true;
  }
  if (!save) return;
  std::string text = sim_->feed().dump();
  if (!store_.save_world(sim_->state(), text)) {
    // The lead is lost with the save; the next look starts over.
    sim_.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    leading_ = false;
    return;
  }
  publish(std::move(text));
  std::lock_guard<std::mutex> lock(mutex_);
  leading_ = true;
}

}  // namespace varnholt::tools
