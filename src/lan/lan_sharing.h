#pragma once
// Local-network sharing as the setting turns it on and off: the object server
// and discovery run only while it is on. Off, this holds no socket at all.
#include <string>

#include "lan/discovery.h"
#include "lan/peer_server.h"

namespace varnholt {

struct LanSharingOptions {
  PeerServerOptions server;
  DiscoveryOptions discovery;
};

class LanSharing {
 public:
  LanSharing(const VerifiedObjects& objects, LanSharingOptions options);

  // Brings sharing in line with the setting: on starts the server, then
  // discovery naming its port (a release change restarts discovery, which
  // announces the new release; the server keeps its port); off stops both.
  // False, with a reason, when on could not be had (then nothing runs).
  bool apply(bool enabled, const std::string& release, std::string* error_out = nullptr);
  // The game running pauses the serving; discovery goes on.
  void set_game_running(bool running) { server_.set_paused(running); }
  void set_upload_rate(uint64_t bytes_per_second) { server_.set_upload_rate(bytes_per_second); }

  bool serving() const { return server_.running(); }
  int server_port() const { return server_.port(); }
  uint64_t bytes_served() const { return server_.bytes_served(); }
  uint64_t requests_seen() const { return server_.requests_seen(); }
  const Discovery& discovery() const { return discovery_; }

 private:
  PeerServer server_;
  Discovery discovery_;
  std::string release_;
};

}  // namespace varnholt
