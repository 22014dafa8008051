#include "support/raw_server.h"

#include <chrono>

namespace varnholt::test {

namespace {
size_t content_length_of(const std::string& head) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    std::string line = head.substr(pos, head.find("\r\n", pos) - pos);
    std::string lower;
    for (char c : line) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower.rfind("content-length:", 0) == 0) return std::stoul(line.substr(15));
  }
  return 0;
}
}  // namespace

std::string RawConnection::read_request() {
  char buf[8192];
  size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (stopping()) return {};
    if (!raw_readable(socket_, 50)) continue;
    int n = raw_recv(socket_, buf, sizeof buf);
    if (n <= 0) return {};
    buffered_.append(buf, static_cast<size_t>(n));
  }
  const size_t total = end + 4 + content_length_of(buffered_.substr(0, end + 2));
  while (buffered_.size() < total) {
    if (stopping()) return {};
    if (!raw_readable(socket_, 50)) continue;
    int n = raw_recv(socket_, buf, sizeof buf);
    if (n <= 0) return {};
    buffered_.append(buf, static_cast<size_t>(n));
  }
  std::string request = buffered_.substr(0, total);
  buffered_.erase(0, total);
  server_.record(request);
  return request;
}

bool RawConnection::send(std::string_view bytes) { return raw_send_all(socket_, bytes.data(), bytes.size()); }

bool RawConnection::hold() {
  std::unique_lock<std::mutex> lock(server_.mutex_);
  server_.cv_.wait(lock, [this] { return server_.released_ || server_.stop_.load(); });
  return !server_.stop_.load();
}

bool RawConnection::pause_ms(int ms) {
  std::unique_lock<std::mutex> lock(server_.mutex_);
  server_.cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return server_.stop_.load(); });
  return !server_.stop_.load();
}

bool RawConnection::stopping() const { return server_.stop_.load(); }

RawServer::RawServer(Script script) : script_(std::move(script)) {
  listener_ = raw_listen_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    for (RawSocket s : open_) raw_shutdown(s);
  }
  cv_.notify_all();
  acceptor_.join();
  for (auto& t : handlers_) t.join();
  if (listener_ != kNoSocket) raw_close(listener_);
}

void RawServer::accept_loop() {
  while (!stop_.load() && listener_ != kNoSocket) {
    if (!raw_readable(listener_, 50)) continue;
    RawSocket c = raw_accept(listener_);
    if (c == kNoSocket) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    ++connections_;
    open_.push_back(c);
    handlers_.emplace_back([this, c] {
      RawConnection conn(*this, c);
      script_(conn);
      raw_shutdown(c);
      std::lock_guard<std::mutex> inner(mutex_);
      raw_close(c);
      std::erase(open_, c);
    });
  }
}

std::string RawServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string RawServer::url(const std::string& path) const { return base() + path; }

void RawServer::record(const std::string& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(request);
}

std::vector<std::string> RawServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int RawServer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

void RawServer::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
  }
  cv_.notify_all();
}

RawRequestHead split_head(const std::string& request) {
  RawRequestHead h;
  const size_t end = request.find("\r\n\r\n");
  const std::string head = request.substr(0, end);
  size_t pos = 0;
  bool first = true;
  while (pos <= head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    if (first) {
      h.request_line = line;
      first = false;
    } else if (!line.empty()) {
      h.headers.push_back(line);
    }
    pos = next + 2;
  }
  return h;
}

}  // namespace varnholt::test
