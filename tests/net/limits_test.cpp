// A broken or hostile server can make a request fail, never hold it without
// bound, fill memory or the disk, or keep a cancel from taking effect.
#include <gtest/gtest.h>

#include <thread>

#include "net/http_client.h"
#include "support/helpers.h"
#include "support/raw_server.h"
#include "support/test_server.h"

namespace varnholt {
namespace {

using test::RawConnection;
using test::RawServer;

// Headers at once, then a body that never comes.
void headers_then_silence(RawConnection& c) {
  if (c.read_request().empty()) return;
  c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
  c.hold();
}

#ifdef _WIN32
// Closing the request handle ends a blocking WinHTTP call on Windows; under
// Wine it does not, and the call returns at its receive time-out. The result
// must still read as cancelled.
constexpr int kSilentWaitMs = 1500;
#else
constexpr int kSilentWaitMs = 60000;  // never reached: the cancel ends the call
#endif

TEST(HttpLimits, CancelOrStopEndsARequestInFlight) {
  RawServer server(headers_then_silence);
  struct Case {
    const char* what;
    std::function<std::string(std::atomic<bool>&)> call;
  };
  test::TempDir dir;
  const std::string url = server.url("/slow");
  auto with_cancel = [](std::atomic<bool>& flag) {
    HttpOptions o;
    o.timeout_ms = kSilentWaitMs;
    o.cancel = &flag;
    return o;
  };
  auto with_stop = [](std::atomic<bool>& flag) {
    HttpOptions o;
    o.timeout_ms = kSilentWaitMs;
    o.stop = &flag;
    return o;
  };
  const Case cases[] = {
      {"GET, cancel", [&](std::atomic<bool>& f) { return http_get_string(url, "", with_cancel(f)).error; }},
      {"GET, stop", [&](std::atomic<bool>& f) { return http_get_string(url, "", with_stop(f)).error; }},
      {"POST, cancel", [&](std::atomic<bool>& f) { return http_post_json(url, "{}", "", with_cancel(f)).error; }},
      {"bytes, stop",
       [&](std::atomic<bool>& f) {
         std::vector<uint8_t> out;
         return std::string(http_get_bytes(url, out, with_stop(f)) ? "ok" : "Cancelled");
       }},
      {"download, cancel",
       [&](std::atomic<bool>& f) {
         std::string err;
         http_download_file(url, dir / "d.bin", {}, f, &err, kSilentWaitMs);
         return err;
       }},
  };
  int index = 0;
  for (const auto& c : cases) {
    std::atomic<bool> flag{false};
    ++index;
    std::thread raiser([&] {
      test::wait_until([&] { return static_cast<int>(server.requests().size()) >= index; });
      flag = true;
    });
    EXPECT_EQ(c.call(flag), "Cancelled") << c.what;
    raiser.join();
  }
  EXPECT_TRUE(test::list_files(dir.path()).empty()) << "the cancelled download leaves nothing";
}

TEST(HttpLimits, RaisedBeforeTheCallNothingIsSent) {
  test::TestServer server;
  server.serve("/missing", 404, "nope");
  std::atomic<bool> raised{true};
  HttpOptions o;
  o.cancel = &raised;
  EXPECT_EQ(http_get_string(server.url("/missing"), "", o).error, "Cancelled");
  std::string err;
  EXPECT_FALSE(http_download_file(server.url("/missing"), "unused.bin", {}, raised, &err, 5000));
  EXPECT_EQ(err, "Cancelled");
  EXPECT_TRUE(server.requests().empty());
}

// One byte every 100 ms: each wait is far below the time-out, the whole far
// above the deadline.
TEST(HttpLimits, DeadlineBoundsATricklingServer) {
  RawServer server([](RawConnection& c) {
    if (c.read_request().empty()) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n");
    for (int i = 0; i < 40 && c.pause_ms(100); ++i) {
      if (!c.send("x")) return;
    }
  });
  HttpOptions o;
  o.timeout_ms = 1000;
  o.deadline_ms = 1500;
  HttpResult r = http_get_string(server.url("/trickle"), "", o);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "HTTP request failed");
  HttpResult p = http_post_json(server.url("/trickle"), "{}", "", o);
  EXPECT_EQ(p.error, "HTTP POST failed");
}

// Headers after 0.6 s, the body 0.6 s later: every phase is within the 1 s
// time-out although the whole is not.
TEST(HttpLimits, EachPhaseHasItsOwnTimeOut) {
  RawServer server([](RawConnection& c) {
    if (c.read_request().empty()) return;
    if (!c.pause_ms(600)) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
    if (!c.pause_ms(600)) return;
    c.send("ok");
  });
  HttpResult r = http_get_string(server.url("/x"), "", 1000);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "ok");
  test::TempDir dir;
  std::atomic<bool> cancel{false};
  std::string err;
  EXPECT_TRUE(http_download_file(server.url("/x"), dir / "x.bin", {}, cancel, &err, 1000)) << err;
}

// The status is known from the headers: a 404 whose body never comes.
TEST(HttpLimits, StatusIsKnownBeforeTheBody) {
  RawServer server([](RawConnection& c) {
    if (c.read_request().empty()) return;
    c.send("HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\npartial");
    c.hold();
  });
  test::TempDir dir;
  std::atomic<bool> cancel{false};
  std::string err;
  // A download does not wait for the body at all (this time-out would show).
  EXPECT_FALSE(http_download_file(server.url("/x"), dir / "x.bin", {}, cancel, &err, 60000));
  EXPECT_EQ(err, "HTTP 404");
  EXPECT_TRUE(test::list_files(dir.path()).empty());
  HttpResult r = http_get_string(server.url("/x"), "", 500);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error, "HTTP 404");
  EXPECT_EQ(r.body, "partial");
}

class HttpCaps : public ::testing::Test {
 protected:
  void SetUp() override {
    server.serve("/exact", 200, std::string(1000, 'a'));
    server.serve("/long", 200, std::string(1001, 'a'));
    server.get("/endless", [](const httplib::Request&, httplib::Response& res) {
      // No length, and far more than any cap (bounded, so the test ends).
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 64 * kMiB) {
          sink.done();
          return true;
        }
        static const std::string block(65536, 'z');
        return sink.write(block.data(), block.size());
      });
    });
  }
  test::TestServer server;
};

TEST_F(HttpCaps, InMemoryAnswersStopAtTheirCap) {
  HttpOptions o;
  o.timeout_ms = 5000;
  o.max_body_bytes = 1000;
  EXPECT_TRUE(http_get_string(server.url("/exact"), "", o).ok);
  for (const char* path : {"/long", "/endless"}) {
    HttpResult r = http_get_string(server.url(path), "", o);
    EXPECT_FALSE(r.ok) << path;
    EXPECT_EQ(r.error, "HTTP request failed") << path;
    EXPECT_TRUE(r.body.empty()) << path;
    std::vector<uint8_t> out{7};
    EXPECT_FALSE(http_get_bytes(server.url(path), out, o)) << path;
    EXPECT_EQ(out, std::vector<uint8_t>{7}) << path;
  }
}

TEST_F(HttpCaps, DownloadsWriteAtMostTheDeclaredSize) {
  test::TempDir dir;
  std::atomic<bool> cancel{false};
  EXPECT_TRUE(http_download_file(server.url("/exact"), dir / "exact.bin", {}, cancel, nullptr, 5000, {}, 1000));
  for (const char* path : {"/long", "/endless"}) {
    test::write_file(dir / "x.bin", "old");
    std::string err;
    EXPECT_FALSE(http_download_file(server.url(path), dir / "x.bin", {}, cancel, &err, 5000, {}, 1000)) << path;
    EXPECT_EQ(err, "Send/Receive failed") << path;
    EXPECT_EQ(test::read_file(dir / "x.bin"), "old") << path;
  }
  EXPECT_EQ(test::list_files(dir.path()), (std::vector<std::string>{"exact.bin", "x.bin"}));
}

}  // namespace
}  // namespace varnholt
