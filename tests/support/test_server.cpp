#include "support/test_server.h"

#include "support/helpers.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace varnholt::test {

TestServer::TestServer() : TestServer(0) {}

TestServer::TestServer(int port) {
  server_.set_keep_alive_max_count(1);
  // Requests that reach no handler (404) are recorded once they are answered.
  server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handled_.erase(&req) == 0) requests_.push_back({req.method, req.target, req.headers, req.body, req.remote_port});
  });
  if (port == 0) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    return;
  }
  // The port of a server just gone may take a moment to be free again.
  wait_until([&] { return server_.bind_to_port("127.0.0.1", port); }, std::chrono::seconds(10));
  port_ = port;
}

void TestServer::ensure_listening() const {
  std::call_once(listening_, [this] {
    auto* server = const_cast<httplib::Server*>(&server_);
    thread_ = std::thread([server] { server->listen_after_bind(); });
    wait_until([this] { return server_.is_running(); }, std::chrono::seconds(10));
  });
}

int TestServer::port() const {
  ensure_listening();
  return port_;
}

TestServer::~TestServer() {
  release();
  ensure_listening();  // so that stop() has a loop to end
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestServer::base() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::string TestServer::url(const std::string& path) const { return base() + path; }

TestServer::Handler TestServer::wrap(Handler h) {
  return [this, h](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back({req.method, req.target, req.headers, req.body, req.remote_port});
      handled_.insert(&req);
      if (++in_flight_ > max_in_flight_) max_in_flight_ = in_flight_;
    }
    h(req, res);
    std::lock_guard<std::mutex> lock(mutex_);
    --in_flight_;
  };
}

void TestServer::keep_alive(int requests) {
  if (server_.is_running()) std::abort();
  server_.set_keep_alive_max_count(static_cast<size_t>(requests));
}

void TestServer::get(const std::string& pattern, Handler h) {
  if (server_.is_running()) std::abort();  // handlers must all be registered before listening
  server_.Get(pattern, wrap(std::move(h)));
}
void TestServer::post(const std::string& pattern, Handler h) {
  if (server_.is_running()) std::abort();
  server_.Post(pattern, wrap(std::move(h)));
}

void TestServer::serve(const std::string& path, int status, const std::string& body,
                       const std::string& content_type) {
  get(path, [status, body, content_type](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, content_type.c_str());
  });
}

void TestServer::wait_for_release() {
  std::unique_lock<std::mutex> lock(mutex_);
  release_cv_.wait(lock, [this] { return released_; });
}

void TestServer::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  release_cv_.notify_all();
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> TestServer::requests_to(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.target.rfind(prefix, 0) == 0) out.push_back(r);
  }
  return out;
}

int TestServer::max_in_flight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return max_in_flight_;
}

}  // namespace varnholt::test

namespace varnholt::test {
int TestServer::in_flight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_flight_;
}
}  // namespace varnholt::test

namespace varnholt::test {

namespace {

// "bytes=FIRST-" or "bytes=FIRST-LAST"; false for anything else.
bool parse_range(const std::string& value, uint64_t& first, std::optional<uint64_t>& last) {
  if (value.rfind("bytes=", 0) != 0) return false;
  const std::string bounds = value.substr(6);
  const size_t dash = bounds.find('-');
  if (dash == std::string::npos || dash == 0 || bounds.find(',') != std::string::npos) return false;
  try {
    first = std::stoull(bounds.substr(0, dash));
    if (dash + 1 < bounds.size()) last = std::stoull(bounds.substr(dash + 1));
  } catch (...) {
    return false;
  }
  return !last || *last >= first;
}

}  // namespace

void TestServer::serve_file(const std::string& path, const ServedFile& file) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[path] = file;
  }
  get(path, [this, path](const httplib::Request& req, httplib::Response& res) {
    ServedFile f;
    uint64_t drop = UINT64_MAX;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ServedFile& stored = files_[path];
      f = stored;
      if (stored.drops > 0) {
        --stored.drops;
        drop = stored.drop_after;
      }
    }
    // The range is answered here, not by the server library.
    const_cast<httplib::Request&>(req).ranges.clear();
    auto content = std::make_shared<const std::string>(std::move(f.content));
    const uint64_t size = content->size();
    uint64_t first = 0, end = size;  // [first, end)
    bool partial = false;
    uint64_t asked = 0;
    std::optional<uint64_t> last;
    if (f.ranges && req.has_header("Range") && parse_range(req.get_header_value("Range"), asked, last)) {
      const std::string if_range = req.get_header_value("If-Range");
      const bool same_version = !f.if_range || !req.has_header("If-Range") || (!f.etag.empty() && if_range == f.etag) ||
                                (!f.last_modified.empty() && if_range == f.last_modified);
      if (same_version) {
        if (asked >= size) {
          res.status = 416;
          res.set_header("Content-Range", "bytes */" + std::to_string(size));
          return;
        }
        partial = true;
        end = last ? std::min(*last + 1, size) : size;
        // A shifted range keeps its length, so only where it starts is wrong.
        const int64_t shifted = static_cast<int64_t>(asked) + f.range_shift;
        first = static_cast<uint64_t>(std::clamp<int64_t>(shifted, 0, static_cast<int64_t>(size) - 1));
        end = std::clamp<uint64_t>(end + first - asked, first + 1, size);
      }
    }
    res.status = partial ? 206 : 200;
    if (!f.etag.empty()) res.set_header("ETag", f.etag);
    if (!f.last_modified.empty()) res.set_header("Last-Modified", f.last_modified);
    if (partial) {
      res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(end - 1) + "/" +
                                          std::to_string(size));
    }
    const uint64_t hold = f.hold_after;
    if (end == first) {
      res.set_header("Content-Length", "0");
      return;
    }
    res.set_content_provider(
        static_cast<size_t>(end - first), "application/octet-stream",
        [this, path, content, first, drop, hold](size_t offset, size_t length, httplib::DataSink& sink) {
          if (offset >= drop) return false;  // the connection breaks off
          if (offset >= hold) {
            wait_for_release();
            return false;
          }
          size_t n = std::min<size_t>(length, 16384);
          if (offset + n > drop) n = static_cast<size_t>(drop - offset);
          if (offset + n > hold) n = static_cast<size_t>(hold - offset);
          if (!sink.write(content->data() + first + offset, n)) return false;
          std::lock_guard<std::mutex> lock(mutex_);
          bytes_sent_[path] += n;
          return true;
        });
  });
}

void TestServer::change_file(const std::string& path, const std::function<void(ServedFile&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  change(files_[path]);
}

uint64_t TestServer::body_bytes_sent(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = bytes_sent_.find(path);
  return it == bytes_sent_.end() ? 0 : it->second;
}

}  // namespace varnholt::test
