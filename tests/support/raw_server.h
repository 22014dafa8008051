#pragma once
// A loopback server that speaks raw bytes, for the cases a well-behaved
// server library cannot play: it records every request exactly as it arrived
// and answers with whatever the case scripts (a lying length, a cut chunked
// body, a trickle, headers that never end, an absolute-form proxy request).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/raw_socket.h"

namespace varnholt::test {

class RawServer;

class RawConnection {
 public:
  // The next request: head through the blank line, then as many body bytes as
  // its Content-Length says. "" when the peer closed first.
  std::string read_request();
  bool send(std::string_view bytes);
  // Waits until the server is released or stops; false when it stops.
  bool hold();
  // Pauses the answer (server side only); false when the server stops.
  bool pause_ms(int ms);
  bool stopping() const;

 private:
  friend class RawServer;
  RawConnection(RawServer& server, RawSocket s) : server_(server), socket_(s) {}
  RawServer& server_;
  RawSocket socket_;
  std::string buffered_;
};

class RawServer {
 public:
  using Script = std::function<void(RawConnection&)>;
  explicit RawServer(Script script);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string base() const;                        // "http://127.0.0.1:PORT"
  std::string url(const std::string& path) const;  // base() + path

  std::vector<std::string> requests() const;  // each request as it arrived
  int connections() const;                    // accepted so far
  void release();                              // wakes every hold()

 private:
  friend class RawConnection;
  void record(const std::string& request);
  void accept_loop();
  Script script_;
  RawSocket listener_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> requests_;
  std::vector<RawSocket> open_;
  std::vector<std::thread> handlers_;
  int connections_ = 0;
  std::thread acceptor_;
};

// The head of a raw request split into its request line and header lines
// (without CR LF), for exact comparisons.
struct RawRequestHead {
  std::string request_line;
  std::vector<std::string> headers;
};
RawRequestHead split_head(const std::string& request);

}  // namespace varnholt::test
