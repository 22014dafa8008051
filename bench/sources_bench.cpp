// Figures of a large file from several sources, each against its reference
// in the same run (run on demand by bench/sources, never by the tests):
//   sources_bench speed WORK_DIR MIB
//     three loopback sources of 20 MiB/s each against one of 60 MiB/s
//   sources_bench faults WORK_DIR MIB
//     three sources, one gone and one that stalls after 10 % of the file:
//     the bytes all servers sent over the file's size
// The servers are the bench's own: each sends its answers at a fixed rate
// shared by its connections, and answers "Range: bytes=A-B" / "bytes=A-".
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/update/resumable_download.h"
#include "core/update/sources.h"
#include "net/sha256.h"

using namespace varnholt;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// A server of `content` at `rate` bytes per second for all its answers
// together; after `stall_after` body bytes in all it sends nothing more.
class RatedServer {
 public:
  RatedServer(std::shared_ptr<const std::string> content, uint64_t rate, uint64_t stall_after = UINT64_MAX)
      : content_(std::move(content)), rate_(static_cast<double>(rate)), stall_after_(stall_after) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~RatedServer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  uint64_t sent() const { return sent_.load(); }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    const uint64_t size = content_->size();
    uint64_t first = 0, end = size;
    const std::string range = req.get_header_value("Range");
    const_cast<httplib::Request&>(req).ranges.clear();
    if (range.rfind("bytes=", 0) == 0) {
      const size_t dash = range.find('-');
      first = std::stoull(range.substr(6, dash - 6));
      if (dash + 1 < range.size()) end = std::min<uint64_t>(size, std::stoull(range.substr(dash + 1)) + 1);
      res.status = 206;
      res.set_header("Content-Range",
                     "bytes " + std::to_string(first) + "-" + std::to_string(end - 1) + "/" + std::to_string(size));
    }
    res.set_header("ETag", "\"b\"");
    res.set_content_provider(static_cast<size_t>(end - first), "application/octet-stream",
                             [this, first](size_t offset, size_t length, httplib::DataSink& sink) {
                               const size_t n = std::min<size_t>(length, 64 * 1024);
                               if (!pace(n)) return false;
                               if (!sink.write(content_->data() + first + offset, n)) return false;
                               sent_ += n;
                               return true;
                             });
  }
  // Waits until `n` more bytes may go at the server's rate; false once the
  // server stalls (it then holds the answer until it is stopped).
  bool pace(size_t n) {
    clock_type::time_point at;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (sent_reserved_ + n > stall_after_) {
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
      }
      sent_reserved_ += n;
      const auto now = clock_type::now();
      if (next_ < now) next_ = now;
      at = next_;
      next_ += std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(n / rate_));
    }
    std::this_thread::sleep_until(at);
    return !stopping_;
  }

  std::shared_ptr<const std::string> content_;
  const double rate_;
  const uint64_t stall_after_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  clock_type::time_point next_{};
  uint64_t sent_reserved_ = 0;
  std::atomic<uint64_t> sent_{0};
  std::atomic<bool> stopping_{false};
};

std::shared_ptr<const std::string> make_content(uint64_t bytes) {
  auto s = std::make_shared<std::string>(bytes, '\0');
  uint32_t x = 12345;
  for (uint64_t i = 0; i < bytes; ++i) {
    x = x * 1103515245u + 12345u;
    (*s)[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// One download of the file, the first base being the entry's own URL;
// seconds it took, or -1 when it failed.
double fetch(const fs::path& work, const std::string& sha, uint64_t size, const std::vector<std::string>& bases,
             bool several) {
  std::error_code ec;
  fs::remove_all(work / "client", ec);
  fs::create_directories(work / "client", ec);
  std::vector<Source> mirrors;
  for (size_t i = 1; i < bases.size(); ++i) mirrors.push_back({SourceKind::mirror, bases[i], 1, nullptr});
  SourcePlanner planner(std::move(mirrors));
  ResumeHooks hooks;
  hooks.retry_pauses = default_retry_pauses();
  if (several) hooks.sources = &planner;
  const ResumableFile file{bases[0] + "objects/" + sha.substr(0, 2) + "/" + sha, sha, size, work / "client" / "big.bin",
                           work / "client"};
  const auto start = clock_type::now();
  std::string error;
  const bool ok = download_resumable(file, hooks, &error);
  const double secs = std::chrono::duration<double>(clock_type::now() - start).count();
  if (!ok) std::fprintf(stderr, "download failed: %s\n", error.c_str());
  fs::remove_all(work / "client", ec);
  return ok ? secs : -1;
}

constexpr uint64_t kMiB = 1024 * 1024;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: sources_bench speed|faults WORK_DIR MIB\n");
    return 2;
  }
  const std::string what = argv[1];
  const fs::path work = argv[2];
  const uint64_t size = std::strtoull(argv[3], nullptr, 10) * kMiB;
  const auto content = make_content(size);
  Sha256Hasher hasher;
  hasher.update(content->data(), content->size());
  const std::string sha = hasher.finish_hex();
  if (what == "speed") {
    double one = 0, three = 0;
    {
      RatedServer single(content, 60 * kMiB);
      one = fetch(work, sha, size, {single.base()}, false);
    }
    {
      RatedServer a(content, 20 * kMiB), b(content, 20 * kMiB), c(content, 20 * kMiB);
      three = fetch(work, sha, size, {a.base(), b.base(), c.base()}, true);
      std::printf("bytes sent by each: %.1f %.1f %.1f MiB\n", a.sent() / 1048576.0, b.sent() / 1048576.0,
                  c.sent() / 1048576.0);
    }
    std::printf("one source at 60 MiB/s: %.2f s; three at 20 MiB/s each: %.2f s; ratio %.3f (target <= 1.2)\n", one,
                three, three / one);
    return one > 0 && three > 0 ? 0 : 1;
  }
  if (what == "faults") {
    int gone_port = 0;
    {
      // Listening once, then closed: connections to the port are refused.
      httplib::Server probe;
      gone_port = probe.bind_to_any_port("127.0.0.1");
      std::thread t([&] { probe.listen_after_bind(); });
      while (!probe.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      probe.stop();
      t.join();
    }
    const std::string gone = "http://127.0.0.1:" + std::to_string(gone_port) + "/";
    RatedServer stalling(content, 20 * kMiB, size / 10), good(content, 20 * kMiB);
    const double secs = fetch(work, sha, size, {stalling.base(), gone, good.base()}, true);
    const uint64_t sent = stalling.sent() + good.sent();
    std::printf("one gone, one stalling after 10 %%: %.2f s, %.1f MiB sent for %.1f MiB, each byte %.3f times "
                "(target <= 1.1)\n",
                secs, sent / 1048576.0, size / 1048576.0, static_cast<double>(sent) / static_cast<double>(size));
    return secs > 0 ? 0 : 1;
  }
  std::fprintf(stderr, "usage: sources_bench speed|faults WORK_DIR MIB\n");
  return 2;
}
