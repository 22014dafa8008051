#pragma once
// The HTTP server of the demo server with two guards against clients that hold
// connections without finishing their requests:
//  - a whole request (request line, headers and body) must arrive within
//    `request_read_limit` of its first byte, however the bytes are spread;
//  - one client address holds at most `max_connections_per_address`
//    connections; a connection over the cap gets a 503 and is closed.
// Each connection occupies one worker of the pool for its lifetime, so the
// pool size bounds how many clients are served at once.
#include <httplib.h>

#include <string>

#include "demo_server/request_limits.h"

namespace varnholt::tools {

class GuardedHttpServer : public httplib::Server {
 public:
  explicit GuardedHttpServer(const ConnectionGuards& guards);

 private:
  bool process_and_close_socket(socket_t sock) override;

  ConnectionGuards guards_;
  ConnectionCounter counter_;
};

}  // namespace varnholt::tools
