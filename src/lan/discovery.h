#pragma once
// Announcing on the local network what this launcher can serve, and hearing
// what its neighbours can. An announcement goes out when sharing starts and
// whenever the verified-object table changes, and in answer to every query;
// a query goes out when sharing starts (and twice more within its first
// second). Datagrams from addresses outside the local network (a private
// range behind a router included: see local_peer.h), and datagrams
// that do not decode, are dropped. What is heard is a hint only.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lan/announcement.h"
#include "lan/udp_socket.h"
#include "core/update/verified_objects.h"

namespace varnholt {

struct DiscoveryOptions {
  UdpEndpoint endpoint{"239.255.77.31", 47331, "0.0.0.0"};
  int poll_ms = 200;   // how soon a change of the table is announced
  // Queries arriving faster than this get one answer per interval, so that a
  // stream of small queries cannot make this launcher send a stream of large
  // announcements.
  int min_answer_interval_ms = 500;
  size_t max_peers = 64;  // neighbours remembered; later ones are dropped
};

struct HeardPeer {
  std::string address;
  Announcement announcement;
};

class Discovery {
 public:
  // `objects` must outlive the discovery.
  Discovery(const VerifiedObjects& objects, DiscoveryOptions options);
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // Opens the socket and starts the thread that announces `release` with the
  // object server on `server_port`. False, with a reason, when the socket
  // cannot be had or the release name cannot be sent.
  bool start(const std::string& release, uint16_t server_port, std::string* error_out = nullptr);
  void stop();
  bool running() const { return thread_.joinable(); }

  // The latest announcement of each neighbour (address and port).
  std::vector<HeardPeer> peers() const;
  uint64_t datagrams_sent() const { return sent_.load(); }

 private:
  void run();
  void announce();

  const VerifiedObjects& objects_;
  DiscoveryOptions options_;
  UdpHandle socket_ = kNoUdp;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> sent_{0};
  std::string release_;
  uint16_t server_port_ = 0;
  std::string last_sent_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, uint16_t>, Announcement> peers_;
};

}  // namespace varnholt
