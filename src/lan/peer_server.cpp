/*
 * Serves the verified objects over HTTP to neighbours, read-only and at a limited rate. Each
 * request passes the pre-routing handler, which checks the sender's address and the paused and
 * stopping flags, before it reaches the listing or an object. An object transfer holds one of the
 * max_peers slots until its content provider is released. The flags and counters are atomics
 * because the owner's thread and the HTTP workers both use them.
 */
#include "lan/peer_server.h"

#include <httplib.h>

#include <fstream>
#include <system_error>
#include <thread>

#include "lan/local_peer.h"
#include "net/rate_limiter.h"

namespace varnholt {

namespace {

// The most one provider call sends, and so how often a transfer checks the flags and the rate
// limit.
constexpr size_t kBlock = 64 * 1024;

}  // namespace

struct PeerServer::Impl {
  const VerifiedObjects& objects;
  PeerServerOptions options;
  httplib::Server server;
  std::thread thread;
  std::atomic<int> port{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> paused{false};
  std::atomic<int> active{0};
  std::atomic<uint64_t> served{0};
  std::atomic<uint64_t> requests{0};
  RateLimiter limiter;

  Impl(const VerifiedObjects& o, PeerServerOptions opts) : objects(o), options(std::move(opts)) {
    // Filled in before setup(), since the handler calls it for each request without testing that
    // it is set.
    if (!options.is_allowed_peer) options.is_allowed_peer = is_local_peer;
    if (options.max_peers < 1) options.max_peers = 1;
    limiter.set_rate(options.upload_bytes_per_second);
    setup();
  }

  void refuse(httplib::Response& res, int status) {
    res.status = status;
    res.set_content("", "text/plain");
  }

  void setup() {
    // Room for the refusals beside the transfers, so that a peer over the
    // cap hears 503 at once instead of waiting in the queue.
    const size_t threads = static_cast<size_t>(options.max_peers) + 2;
    // With max_peers at 4 this gives 6 worker threads and a queue of at most 24 waiting
    // connections.
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads, threads * 4); };
    server.set_keep_alive_timeout(2);
    server.set_read_timeout(5, 0);
    server.set_write_timeout(10, 0);
    server.set_payload_max_length(0);
    // The address is checked first, so an outsider gets 403 even while serving is paused. Refused
    // requests are counted too.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      requests.fetch_add(1);
      if (!options.is_allowed_peer(req.remote_addr)) {
        refuse(res, 403);
        return httplib::Server::HandlerResponse::Handled;
      }
      if (paused.load() || stopping.load()) {
        res.set_header("Retry-After", "30");
        refuse(res, 503);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.Get("/objects", [this](const httplib::Request&, httplib::Response& res) {
      std::string body;
      for (const auto& d : objects.digests()) body += d + "\n";
      res.set_content(body, "text/plain");
    });
    // Only 64 lower-case hex digits match, and the digest is looked up in the table; the file path
    // comes from the record, not from the request.
    server.Get(R"(/objects/([0-9a-f]{64}))",
               [this](const httplib::Request& req, httplib::Response& res) { serve_object(req.matches[1], res); });
  }

  void serve_object(const std::string& digest, httplib::Response& res) {
    const auto object = objects.find(digest);
    if (!object) return refuse(res, 404);
    // A file that changed since it was checked is no longer the object.
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(object->path, ec);
    if (ec || size != object->size) return refuse(res, 404);
    // Shared because the provider is stored as a copyable function and a stream cannot be copied;
    // the file stays open until the provider is gone.
    auto in = std::make_shared<std::ifstream>(object->path, std::ios::binary);
    if (!*in) return refuse(res, 404);
    // Adding first and looking at the old value keeps two requests from both taking the last slot:
    // with a cap of 4, the fifth sees 4, gives its count back and is refused.
    if (active.fetch_add(1) >= options.max_peers) {
      active.fetch_sub(1);
      res.set_header("Retry-After", "5");
      return refuse(res, 503);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content_provider(
        static_cast<size_t>(size), "application/octet-stream",
        [this, in](size_t offset, size_t length, httplib::DataSink& sink) {
          // Returning false breaks off the transfer, so a pause also ends those already under way.
          if (stopping.load() || paused.load()) return false;
          const size_t n = length < kBlock ? length : kBlock;
          if (!limiter.take(n, &stopping, &paused)) return false;
          std::string block(n, '\0');
          in->clear();
          in->seekg(static_cast<std::streamoff>(offset));
          // The length was promised from the size read earlier, so a file that has since shrunk
          // ends the transfer instead of sending padding.
          if (!in->read(block.data(), static_cast<std::streamsize>(n))) return false;
          if (!sink.write(block.data(), n)) return false;
          served.fetch_add(n);
          return true;
        },
        [this](bool) { active.fetch_sub(1); });
  }
};

PeerServer::PeerServer(const VerifiedObjects& objects, PeerServerOptions options)
    : impl_(std::make_unique<Impl>(objects, std::move(options))) {}

PeerServer::~PeerServer() { stop(); }

bool PeerServer::start(std::string* error_out) {
  if (impl_->thread.joinable()) return true;
  // Left set by an earlier stop(), it would make the handler answer 503 to everything.
  impl_->stopping = false;
  const int port = impl_->server.bind_to_any_port(impl_->options.bind_address);
  if (port <= 0) {
    if (error_out) *error_out = "no port to listen on at " + impl_->options.bind_address;
    return false;
  }
  impl_->port = port;
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // httplib's stop() does nothing on a server that is not yet running, so without this wait a
  // stop() right after start() could hang in the join.
  impl_->server.wait_until_ready();
  return true;
}

void PeerServer::stop() {
  if (!impl_->thread.joinable()) return;
  // Set before the server is stopped, so that running transfers give up at their next block and
  // the join need not wait for whole files.
  impl_->stopping = true;
  impl_->server.stop();
  impl_->thread.join();
  impl_->port = 0;
}

bool PeerServer::running() const { return impl_->thread.joinable(); }
int PeerServer::port() const { return impl_->port.load(); }
// The server keeps listening on its port while paused, so neighbours hear 503 and the announced
// port stays valid.
void PeerServer::set_paused(bool paused) { impl_->paused = paused; }
void PeerServer::set_upload_rate(uint64_t bytes_per_second) { impl_->limiter.set_rate(bytes_per_second); }
int PeerServer::active_transfers() const { return impl_->active.load(); }
uint64_t PeerServer::bytes_served() const { return impl_->served.load(); }
uint64_t PeerServer::requests_seen() const { return impl_->requests.load(); }

}  // namespace varnholt
