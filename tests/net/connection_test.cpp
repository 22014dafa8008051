// A kept connection carries one thread's calls to the same host over one TCP
// connection; servers that close after each answer, answers that fail and a
// second thread all get connections of their own. The same on both builds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/http_client.h"
#include "support/helpers.h"
#include "support/raw_server.h"

namespace varnholt {
namespace {

using test::RawConnection;
using test::RawServer;

// How the server ends a connection after an answer: not at all, with
// "Connection: close", or silently when the next request comes (as a server
// does whose idle time-out ends a kept connection just as it is used again).
enum class Close { never, announced, silently };

std::string target_of(const std::string& request) {
  const std::string line = test::split_head(request).request_line;
  const size_t from = line.find(' ') + 1;
  return line.substr(from, line.find(' ', from) - from);
}

// Each path has a body of its own, so a mixed-up answer shows.
std::string body_of(const std::string& target) {
  std::string body;
  for (int i = 0; i < 300; ++i) body += target + ":" + std::to_string(i) + ";";
  return body;
}

// Serves every request of a connection in turn: "/missing" is a 404 with a
// body, "/short" breaks off in mid-body, "/held" waits for release(); a Range
// header gets a 206 with exactly that range.
RawServer::Script file_server(Close close) {
  return [close](RawConnection& c) {
    for (;;) {
      const std::string request = c.read_request();
      if (request.empty()) return;
      const std::string target = target_of(request);
      const std::string extra = close == Close::announced ? "Connection: close\r\n" : "";
      if (target == "/missing") {
        if (!c.send("HTTP/1.1 404 Not Found\r\n" + extra + "Content-Length: 9\r\n\r\nnot found")) return;
      } else if (target == "/short") {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..");
        return;
      } else {
        if (target == "/held" && !c.hold()) return;
        const std::string body = body_of(target);
        std::string status = "200 OK", part = body, range;
        const size_t at = request.find("\r\nRange: bytes=");
        if (at != std::string::npos) {
          const size_t first = std::stoul(request.substr(at + 15));
          const size_t last = std::stoul(request.substr(request.find('-', at + 15) + 1));
          status = "206 Partial Content";
          part = body.substr(first, last - first + 1);
          range = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                  std::to_string(body.size()) + "\r\n";
        }
        if (!c.send("HTTP/1.1 " + status + "\r\n" + range + extra + "Content-Length: " +
                    std::to_string(part.size()) + "\r\n\r\n" + part)) {
          return;
        }
      }
      if (close == Close::silently) c.read_request();
      if (close != Close::never) return;
    }
  };
}

// One of the calls a worker makes, through `connection` (may be null).
bool fetch(const RawServer& server, const std::string& path, HttpConnection* connection, const test::TempDir& dir,
           std::string& got) {
  static std::atomic<int> n{0};
  const std::filesystem::path dest = dir / ("f" + std::to_string(++n));
  std::atomic<bool> cancel{false};
  if (!http_download_file(server.url(path), dest, {}, cancel, nullptr, 5000, {}, 0, connection)) return false;
  got = test::read_file(dest);
  return true;
}

// Every kind of call, N of them in a row through one connection: one TCP
// connection for all while the server keeps it, a fresh one after each
// answer when the server closes it (said or not), and N without reuse. The
// requests are the same bytes with and without reuse.
TEST(HttpConnection, OneConnectionForTheCallsOfAThread) {
  struct Case {
    const char* what;
    Close close;
    bool kept;
    int connections;
    int requests;
  };
  constexpr int kCalls = 6;
  const Case cases[] = {
      {"kept", Close::never, true, 1, kCalls},
      {"not kept", Close::never, false, kCalls, kCalls},
      {"server says close", Close::announced, true, kCalls, kCalls},
      // Every request after the first reaches a closed connection first and
      // is sent again on a fresh one.
      {"server closes silently", Close::silently, true, kCalls, 2 * kCalls - 1},
  };
  std::vector<std::string> sent_without_reuse, kept_sent;
  for (const auto& c : cases) {
    RawServer server(file_server(c.close));
    test::TempDir dir;
    HttpConnection kept;
    HttpConnection* connection = c.kept ? &kept : nullptr;
    HttpOptions options;
    options.timeout_ms = 5000;
    options.connection = connection;
    std::string got;
    for (const char* path : {"/a.bin", "/b.bin"}) {
      ASSERT_TRUE(fetch(server, path, connection, dir, got)) << c.what << " " << path;
      EXPECT_EQ(got, body_of(path)) << c.what;
    }
    const HttpResult text = http_get_string(server.url("/text"), "", options);
    EXPECT_TRUE(text.ok) << c.what << " " << text.error;
    EXPECT_EQ(text.body, body_of("/text")) << c.what;
    std::string range;
    std::string error;
    EXPECT_TRUE(http_get_range(server.url("/c.bin"), 100, 50, [&](const char* d, size_t n) {
      range.append(d, n);
      return true;
    }, options, &error)) << c.what << " " << error;
    EXPECT_EQ(range, body_of("/c.bin").substr(100, 50)) << c.what;
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(http_get_bytes(server.url("/d.bin"), bytes, options)) << c.what;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), body_of("/d.bin")) << c.what;
    ASSERT_TRUE(fetch(server, "/e.bin", connection, dir, got)) << c.what;
    EXPECT_EQ(server.requests().size(), static_cast<size_t>(c.requests)) << c.what;
    EXPECT_EQ(server.connections(), c.connections) << c.what;
    std::vector<std::string> sent = server.requests();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port());
    for (auto& r : sent) r.replace(r.find(host), host.size(), "Host: 127.0.0.1");
    if (!c.kept) sent_without_reuse = sent;
    if (c.close == Close::announced) {
      EXPECT_EQ(sent, sent_without_reuse) << c.what;
    }
    if (c.close == Close::never && c.kept) kept_sent = sent;
  }
  EXPECT_EQ(kept_sent, sent_without_reuse);
}

// A failed answer (an error status, a body cut short) never spoils the next
// call through the same connection, and files from two hosts each keep
// their own connection.
TEST(HttpConnection, FailuresAndSeveralHostsKeepCallsApart) {
  RawServer first(file_server(Close::never));
  RawServer second(file_server(Close::never));
  test::TempDir dir;
  HttpConnection connection;
  std::string got;
  EXPECT_FALSE(fetch(first, "/missing", &connection, dir, got));
  ASSERT_TRUE(fetch(first, "/a.bin", &connection, dir, got));
  EXPECT_EQ(got, body_of("/a.bin"));
  EXPECT_FALSE(fetch(first, "/short", &connection, dir, got));
  const int before = first.connections();
  for (int round = 0; round < 3; ++round) {
    for (const RawServer* server : {&first, &second}) {
      const std::string path = "/r" + std::to_string(round) + ".bin";
      ASSERT_TRUE(fetch(*server, path, &connection, dir, got)) << round;
      EXPECT_EQ(got, body_of(path));
    }
  }
  // The cut answer took its connection down; the first host's calls after it
  // share one fresh connection.
  EXPECT_EQ(first.connections(), before + 1);
  EXPECT_EQ(second.connections(), 1);
}

// A connection another thread is using is not taken from it: the second
// call gets one of its own and both answers arrive whole.
TEST(HttpConnection, NeverSharedByTwoCallsAtOnce) {
  RawServer server(file_server(Close::never));
  test::TempDir dir;
  HttpConnection connection;
  std::string held, other;
  bool held_ok = false;
  std::thread t([&] { held_ok = fetch(server, "/held", &connection, dir, held); });
  ASSERT_TRUE(test::wait_until([&] { return server.requests().size() == 1; }));
  ASSERT_TRUE(fetch(server, "/other.bin", &connection, dir, other));
  EXPECT_EQ(other, body_of("/other.bin"));
  server.release();
  t.join();
  EXPECT_TRUE(held_ok);
  EXPECT_EQ(held, body_of("/held"));
  EXPECT_EQ(server.connections(), 2);
}

}  // namespace
}  // namespace varnholt
