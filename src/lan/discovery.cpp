/*
 * One background thread does the socket traffic: it announces this launcher's objects, answers
 * queries and records what neighbours announce, keyed by sender address and port. start() opens
 * the socket and launches the thread, and stop() ends it. The peer map is shared with callers of
 * peers() and guarded by the mutex; the socket, release and port are set before the thread begins
 * and stay unchanged until it has ended.
 */
#include "lan/discovery.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "lan/local_peer.h"

namespace varnholt {

Discovery::Discovery(const VerifiedObjects& objects, DiscoveryOptions options)
    : objects_(objects), options_(std::move(options)) {}

Discovery::~Discovery() { stop(); }

bool Discovery::start(const std::string& release, uint16_t server_port, std::string* error_out) {
  if (running()) return true;
  std::string probe;
  // Tried with an empty object list before a socket is opened, because announce() drops an
  // encoding failure without a report.
  if (!encode_announcement(make_announcement(release, server_port, {}), probe, error_out)) return false;
  socket_ = udp_open(options_.endpoint, error_out);
  if (socket_ == kNoUdp) return false;
  release_ = release;
  server_port_ = server_port;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void Discovery::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  // The thread may still be inside a receive, so it is joined before the socket is closed under
  // it.
  thread_.join();
  udp_close(socket_);
  socket_ = kNoUdp;
  std::lock_guard<std::mutex> lock(mutex_);
  peers_.clear();
}

std::vector<HeardPeer> Discovery::peers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<HeardPeer> out;
  for (const auto& [key, a] : peers_) out.push_back({key.first, a});
  return out;
}

void Discovery::announce() {
  std::string datagram;
  if (!encode_announcement(make_announcement(release_, server_port_, objects_.digests()), datagram)) return;
  if (udp_send(socket_, options_.endpoint, datagram)) ++sent_;
  last_sent_ = std::move(datagram);
}

void Discovery::run() {
  std::string query;
  Announcement q;
  q.kind = Announcement::Kind::query;
  encode_announcement(q, query);
  // Read before the first announcement, so that a table change during it shows up below as a new
  // generation.
  uint64_t generation = objects_.generation();
  announce();
  if (udp_send(socket_, options_.endpoint, query)) ++sent_;
  using Clock = std::chrono::steady_clock;
  // The query goes out twice more soon after the start: a switch that learns
  // the group's members from their joins can drop the first answers, which
  // come back at once.
  const Clock::time_point started = Clock::now();
  const std::chrono::milliseconds requery_at[] = {std::chrono::milliseconds(300), std::chrono::milliseconds(700)};
  size_t requeried = 0;
  const auto min_interval = std::chrono::milliseconds(options_.min_answer_interval_ms);
  Clock::time_point last_answer{};
  bool answer_due = false;
  std::string bytes, from;
  while (!stopping_.load()) {
    if (requeried < std::size(requery_at) && Clock::now() - started >= requery_at[requeried]) {
      ++requeried;
      if (udp_send(socket_, options_.endpoint, query)) ++sent_;
    }
    // While repeat queries are pending the wait is at most 100 ms, so they leave close to their
    // marks.
    if (udp_receive(socket_, requeried < std::size(requery_at) ? std::min(options_.poll_ms, 100) : options_.poll_ms, kMaxAnnouncementBytes, bytes, from) &&
        is_local_peer(from)) {
      Announcement a;
      if (decode_announcement(bytes, a)) {
        if (a.kind == Announcement::Kind::query) {
          answer_due = true;
        } else if (!(a.port == server_port_ && bytes == last_sent_)) {  // not our own, looped back
          std::lock_guard<std::mutex> lock(mutex_);
          const auto key = std::make_pair(from, a.port);
          // At the limit a known neighbour is still updated; only new ones are turned away.
          if (peers_.count(key) || peers_.size() < options_.max_peers) peers_[key] = std::move(a);
        }
      }
    }
    // With a 500 ms interval, a query 100 ms after the last answer stays due and is answered about
    // 400 ms later, together with others that came meanwhile.
    if (answer_due && Clock::now() - last_answer >= min_interval) {
      answer_due = false;
      last_answer = Clock::now();
      announce();
    }
    if (const uint64_t now = objects_.generation(); now != generation) {
      generation = now;
      announce();
    }
  }
}

}  // namespace varnholt
