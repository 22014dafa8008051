#pragma once
// In-process HTTP server on 127.0.0.1 with a free port for the network tests.
// Records every request; handlers can answer any status, stream slowly, stall
// until released, break off in mid-body or lie about the length.
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnholt::test {

struct RecordedRequest {
  std::string method;
  std::string target;  // path with query, as sent
  httplib::Headers headers;
  std::string body;
  int remote_port = 0;  // the client's end: one per TCP connection
  size_t header_count(const std::string& name) const { return headers.count(name); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A file served as a file server does: "Range: bytes=N-" (or N-M) is answered
// 206 with its Content-Range, "If-Range" is honoured, an ETag is sent. The
// other members make it misbehave on purpose.
struct ServedFile {
  std::string content;
  std::string etag = "\"v1\"";  // none sent when empty
  std::string last_modified;     // sent when not empty
  bool ranges = true;            // false: every answer is 200 with the whole file
  bool if_range = true;          // false: "If-Range" is ignored (a range is always served)
  int64_t range_shift = 0;       // a 206 whose range (bytes and Content-Range) starts this far off, same length
  // The next `drops` answers break off (connection closed) after `drop_after`
  // body bytes each.
  int drops = 0;
  uint64_t drop_after = 0;
  // Every answer stops after this many body bytes, waits for release() and
  // then breaks off.
  uint64_t hold_after = UINT64_MAX;
};

class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  TestServer();
  // Listens on `port` (one a server of an earlier moment had): a test takes
  // its server away and brings it back at the same address.
  // (0: a free port).
  explicit TestServer(int port);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Handlers are registered before the first use of the address: listening
  // begins then, and registering later aborts the test run.
  int port() const;
  std::string base() const;                       // "http://127.0.0.1:PORT"
  std::string url(const std::string& path) const;  // base() + path

  // Keeps each connection open for up to `requests` requests (one by default),
  // before listening begins.
  void keep_alive(int requests);

  void get(const std::string& pattern, Handler h);
  void post(const std::string& pattern, Handler h);
  // Answers GET `path` with a fixed status and body.
  void serve(const std::string& path, int status, const std::string& body,
             const std::string& content_type = "application/json");

  // Serves GET `path` as `file`; change() alters it later (also while
  // listening), body_bytes_sent() counts the body bytes written for `path`.
  void serve_file(const std::string& path, const ServedFile& file);
  void change_file(const std::string& path, const std::function<void(ServedFile&)>& change);
  uint64_t body_bytes_sent(const std::string& path) const;

  // Handlers may call wait_for_release() to stall until release() or shutdown.
  void wait_for_release();
  void release();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path_prefix) const;
  // Highest number of requests in flight at once since the server started.
  int max_in_flight() const;
  int in_flight() const;

 private:
  Handler wrap(Handler h);
  void ensure_listening() const;
  httplib::Server server_;
  mutable std::thread thread_;
  mutable std::once_flag listening_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable release_cv_;
  bool released_ = false;
  std::vector<RecordedRequest> requests_;
  int in_flight_ = 0, max_in_flight_ = 0;
  std::set<const httplib::Request*> handled_;
  std::map<std::string, ServedFile> files_;
  std::map<std::string, uint64_t> bytes_sent_;
};

}  // namespace varnholt::test
