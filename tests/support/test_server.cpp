#include "support/test_server.h"

#include "support/helpers.h"

namespace varnholt::test {

TestServer::TestServer() {
  server_.set_keep_alive_max_count(1);
  // Requests that reach no handler (404) are recorded once they are answered.
  server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handled_.erase(&req) == 0) requests_.push_back({req.method, req.target, req.headers, req.body, req.remote_port});
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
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
