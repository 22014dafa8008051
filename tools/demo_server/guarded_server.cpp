#include "demo_server/guarded_server.h"

#include "demo_server/elastic_pool.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace varnholt::tools {

namespace {

using Clock = std::chrono::steady_clock;

int millis(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

// The socket stream of one request: reads wait at most the per-read timeout
// and never past the request's deadline, so a client that trickles bytes is
// cut off when the deadline passes. Writes keep the per-write timeout.
// An answer is written in pieces (status and headers, then the body): small
// pieces are gathered and go out in one send when the answer is complete or
// before the stream waits for the client, so a small answer is one segment
// and one wake-up for the reader instead of two.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int sock, Clock::time_point deadline, int read_timeout_ms, int write_timeout_ms)
      : sock_(sock), deadline_(deadline), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

  bool is_readable() const override {
    return off_ < size_ || (flush() && wait(POLLIN, read_wait_ms()));
  }
  bool is_writable() const override { return wait(POLLOUT, write_timeout_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ < size_) {
      const size_t n = std::min(size, size_ - off_);
      std::memcpy(ptr, buffer_.data() + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!flush() || !wait(POLLIN, read_wait_ms())) return -1;
    if (size >= buffer_.size()) return recv_some(ptr, size);
    const ssize_t n = recv_some(buffer_.data(), buffer_.size());
    if (n <= 0) return n;
    const size_t take = std::min(size, static_cast<size_t>(n));
    std::memcpy(ptr, buffer_.data(), take);
    off_ = take;
    size_ = static_cast<size_t>(n);
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (pending_.size() + size <= kGather) {
      pending_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (!flush()) return -1;
    return send_some(ptr, size);
  }

  // Sends what write() gathered; false when the client does not take it.
  bool flush() const {
    size_t at = 0;
    while (at < pending_.size()) {
      const ssize_t n = send_some(pending_.data() + at, pending_.size() - at);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    pending_.clear();
    return true;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_remote_ip_and_port(sock_, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_local_ip_and_port(sock_, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  int read_wait_ms() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, read_timeout_ms_));
  }
  bool wait(short events, int timeout_ms) const {
    if (events == POLLIN && timeout_ms <= 0) return false;  // the deadline has passed
    pollfd p{sock_, events, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0 && !(p.revents & POLLNVAL);
  }
  ssize_t send_some(const char* p, size_t n) const {
    if (!is_writable()) return -1;
    ssize_t r;
    do {
      r = ::send(sock_, p, n, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    return r;
  }
  ssize_t recv_some(char* p, size_t n) {
    ssize_t r;
    do {
      r = ::recv(sock_, p, n, 0);
    } while (r < 0 && errno == EINTR);
    return r;
  }

  int sock_;
  Clock::time_point deadline_;
  int read_timeout_ms_, write_timeout_ms_;
  static constexpr size_t kGather = 16 * 1024;
  std::vector<char> buffer_ = std::vector<char>(4096);
  size_t off_ = 0, size_ = 0;
  mutable std::string pending_;  // gathered by write(), sent by flush()
};

}  // namespace

GuardedHttpServer::GuardedHttpServer(const ConnectionGuards& guards)
    : guards_(guards), counter_(guards.max_connections_per_address) {
  const size_t workers = std::max<size_t>(1, guards.workers);
  // Connections beyond the queue are closed at once rather than piling up.
  new_task_queue = [workers] { return new ElasticPool(workers, workers * 4); };
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
  std::string remote_addr, local_addr;
  int remote_port = 0, local_port = 0;
  httplib::detail::get_remote_ip_and_port(sock, remote_addr, remote_port);
  httplib::detail::get_local_ip_and_port(sock, local_addr, local_port);
  bool ret = false;
  if (counter_.acquire(remote_addr)) {
    const int read_ms = millis(read_timeout_sec_, read_timeout_usec_);
    const int write_ms = millis(write_timeout_sec_, write_timeout_usec_);
    // The keep-alive wait for a request's first byte has its own timeout;
    // the deadline starts once there is something to read.
    ret = httplib::detail::process_server_socket_core(
        svr_sock_, sock, keep_alive_max_count_, keep_alive_timeout_sec_,
        [&](bool close_connection, bool& connection_closed) {
          DeadlineStream strm(sock, Clock::now() + guards_.request_read_limit, read_ms, write_ms);
          const bool served = process_request(strm, remote_addr, remote_port, local_addr, local_port,
                                              close_connection, connection_closed, nullptr);
          // The answer is complete: what is gathered of it goes out now.
          return strm.flush() && served;
        });
    counter_.release(remote_addr);
  } else {
    // What the client sent is read first so that closing sends the answer
    // and a FIN, not a reset that could discard the answer.
    char sink[4096];
    while (::recv(sock, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    static const char busy[] =
        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\nRetry-After: 5\r\n\r\n";
    [[maybe_unused]] ssize_t n = ::send(sock, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  httplib::detail::shutdown_socket(sock);
  httplib::detail::close_socket(sock);
  return ret;
}

}  // namespace varnholt::tools
