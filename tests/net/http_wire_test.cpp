// What goes over the wire, byte for byte, and how a raw answer is read: the
// same on both builds.
#include <gtest/gtest.h>

#include <algorithm>

#include "net/http_client.h"
#include "support/helpers.h"
#include "support/raw_server.h"

namespace varnholt {
namespace {

using test::RawConnection;
using test::RawServer;

void answer_ok(RawConnection& c) {
  if (c.read_request().empty()) return;
  c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Every URL form gives this exact request line and these headers, nothing
// more, on both builds.
TEST(HttpWire, RequestLineAndHeadersForEveryUrlForm) {
  RawServer server(answer_ok);
  const std::string hostport = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string url;
    std::string request_line;
  };
  const Case cases[] = {
      {server.url("/a?b=1&c=2"), "GET /a?b=1&c=2 HTTP/1.1"},
      {server.url("/a b/c d?x y"), "GET /a%20b/c%20d?x%20y HTTP/1.1"},  // escaped, not refused
      {"http://user:pw@" + hostport + "/p", "GET /p HTTP/1.1"},         // no credentials from a URL
      {server.url("/a/../b/./c"), "GET /a/../b/./c HTTP/1.1"},          // dot segments as written
      {server.url("/f?q=1#frag"), "GET /f?q=1 HTTP/1.1"},               // the fragment stays here
      {server.base(), "GET / HTTP/1.1"},
      {server.base() + "?x=1", "GET /?x=1 HTTP/1.1"},
      {server.url("/\xC5\xBE"), "GET /%C5%BE HTTP/1.1"},
      {server.url("/a%20b"), "GET /a%20b HTTP/1.1"},
      {"HTTP://" + hostport + "/Up", "GET /Up HTTP/1.1"},
  };
  const std::vector<std::string> headers = sorted({"Accept: application/json, */*", "Connection: Keep-Alive",
                                                   "Host: " + hostport, "User-Agent: VarnholtLauncher/1.0"});
  for (const auto& c : cases) {
    HttpResult r = http_get_string(c.url, "", 5000);
    EXPECT_TRUE(r.ok) << c.url << " " << r.error;
    auto all = server.requests();
    ASSERT_FALSE(all.empty());
    const auto head = test::split_head(all.back());
    EXPECT_EQ(head.request_line, c.request_line) << c.url;
    EXPECT_EQ(sorted(head.headers), headers) << c.url;
  }

  http_post_json(server.url("/post"), "{}", "tok", 5000);
  auto head = test::split_head(server.requests().back());
  EXPECT_EQ(head.request_line, "POST /post HTTP/1.1");
  EXPECT_EQ(sorted(head.headers),
            sorted({"Accept: application/json", "Authorization: Bearer tok", "Connection: Keep-Alive",
                    "Content-Length: 2", "Content-Type: application/json", "Host: " + hostport,
                    "User-Agent: VarnholtLauncher/1.0"}));

  test::TempDir dir;
  std::atomic<bool> cancel{false};
  EXPECT_TRUE(http_download_file(server.url("/dl"), dir / "dl.bin", {}, cancel, nullptr, 5000));
  head = test::split_head(server.requests().back());
  EXPECT_EQ(head.request_line, "GET /dl HTTP/1.1");
  EXPECT_EQ(sorted(head.headers),
            sorted({"Connection: Keep-Alive", "Host: " + hostport, "User-Agent: VarnholtLauncher/1.0"}));
}

// A token, or any header value, that could end its line early never leaves.
TEST(HttpWire, HeaderValuesWithLineBreaksAreRefused) {
  RawServer server(answer_ok);
  for (const std::string& token : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\rb"),
                                  std::string("a\0b", 3)}) {
    EXPECT_EQ(http_get_string(server.url("/x"), token, 2000).error, "HTTP request failed");
    EXPECT_EQ(http_post_json(server.url("/x"), "{}", token, 2000).error, "HTTP POST failed");
  }
  EXPECT_EQ(server.connections(), 0) << "refused before any connection";
}

// Answers whose body is not what their headers promise.
TEST(HttpWire, BodyCompletenessAgreesOnBothBuilds) {
  struct Case {
    const char* what;
    std::string answer;  // sent whole, then the connection closes
    bool complete;
    std::string body;
  };
  const Case cases[] = {
      {"204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", true, ""},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcde", false, ""},
      {"length of 2^63", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nabc", false, ""},
      {"length that overflows", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nabc", false, ""},
      {"length that is not a number", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nabc", false, ""},
      {"exact length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", true, "abc"},
      {"no length, ends at close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc", true, "abc"},
      {"chunked, whole", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true, "abc"},
#ifndef _WIN32
      // WinHTTP decodes chunks itself and reports a stream cut at a chunk
      // boundary as its end: the program cannot see the missing terminator.
      {"chunked, cut at a chunk boundary", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", false,
       ""},
#endif
  };
  for (const auto& c : cases) {
    RawServer server([&c](RawConnection& conn) {
      if (!conn.read_request().empty()) conn.send(c.answer);
    });
    HttpResult r = http_get_string(server.url("/x"), "", 3000);
    EXPECT_EQ(r.ok, c.complete) << c.what << " " << r.error;
    if (c.complete) {
      EXPECT_EQ(r.body, c.body) << c.what;
    } else {
      EXPECT_EQ(r.error, "HTTP request failed") << c.what;
    }
    test::TempDir dir;
    test::write_file(dir / "x.bin", "old");
    std::atomic<bool> cancel{false};
    std::string err;
    const bool ok = http_download_file(server.url("/x"), dir / "x.bin", {}, cancel, &err, 3000);
    EXPECT_EQ(ok, c.complete) << c.what << " " << err;
    EXPECT_EQ(test::read_file(dir / "x.bin"), c.complete ? c.body : "old") << c.what;
    EXPECT_EQ(test::list_files(dir.path()), std::vector<std::string>{"x.bin"}) << c.what;
  }
}

}  // namespace
}  // namespace varnholt
