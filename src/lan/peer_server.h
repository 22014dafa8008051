#pragma once
// The read-only object server neighbours fetch verified update bytes from.
// It answers GET (and HEAD) for "/objects/<sha256>" with the whole object or
// the asked Range, and "/objects" with the sorted list of digests it holds;
// every other request gets an error status. A request's path never reaches
// the file system: only a digest found in the verified-object table opens the
// file the table names.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/update/verified_objects.h"

namespace varnholt {

struct PeerServerOptions {
  // "0.0.0.0" on the local network; tests bind 127.0.0.1.
  std::string bind_address = "0.0.0.0";
  // Transfers served at once; one more is answered 503.
  int max_peers = 4;
  // Shared by every transfer; 0 = no limit.
  uint64_t upload_bytes_per_second = 4u << 20;
  // Which source addresses are answered at all; others get 403.
  bool (*is_allowed_peer)(const std::string& address) = nullptr;  // nullptr: is_local_peer
};

class PeerServer {
 public:
  // `objects` must outlive the server.
  PeerServer(const VerifiedObjects& objects, PeerServerOptions options);
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  // Listens on an ephemeral port and serves on threads of its own until
  // stop(). False (with a reason) when no port could be had.
  bool start(std::string* error_out = nullptr);
  // Closes the listening socket and ends the transfers in progress; returns
  // once no thread of the server runs.
  void stop();
  bool running() const;
  int port() const;  // 0 when not listening

  // While paused (the game runs) requests are answered 503 and transfers in
  // progress end.
  void set_paused(bool paused);
  void set_upload_rate(uint64_t bytes_per_second);

  int active_transfers() const;
  uint64_t bytes_served() const;
  // Requests that reached the server, answered or refused.
  uint64_t requests_seen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnholt
