/*
 * Runs one table of range requests against a local server whose routes answer correctly, ignore
 * the range, send the wrong bytes or report 404. Each case goes through http_get_range with a sink
 * that collects what it is handed. An accepted case must deliver exactly the requested slice with
 * one request, while a refused one must give its own error text and leave the sink empty.
 */
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "support/test_server.h"

namespace varnholt {
namespace {

// Range requests of a known file against servers that answer them right,
// ignore them, or answer with other bytes than asked for.
TEST(HttpRange, OnlyTheExactRangeIsAccepted) {
  // The pattern repeats only every 251 bytes, so a slice that starts one byte off differs from the
  // right one.
  std::string file(300000, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 31) % 251);
  test::TestServer server;
  server.get("/honest", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(file, "application/octet-stream");  // the library answers the range
  });
  // Answers written exactly as given: the test server's own range handling
  // is switched off for them by forgetting the ranges it parsed.
  auto verbatim = [](const httplib::Request& req, httplib::Response& res, int status, const char* content_range,
                     const std::string& body) {
    const_cast<httplib::Request&>(req).ranges.clear();
    res.status = status;
    if (content_range) res.set_header("Content-Range", content_range);
    res.set_content(body, "application/octet-stream");
  };
  server.get("/ignores", [&](const httplib::Request& req, httplib::Response& res) {
    verbatim(req, res, 200, nullptr, file);
  });
  // The length is the 1000 bytes asked for, but both header and body start at 1001 instead of
  // 1000.
  server.get("/shifted", [&](const httplib::Request& req, httplib::Response& res) {
    verbatim(req, res, 206, "bytes 1001-2000/300000", file.substr(1001, 1000));
  });
  // The header names the right range while the body runs 500 bytes past it, so checking
  // Content-Range alone would not catch it.
  server.get("/longer", [&](const httplib::Request& req, httplib::Response& res) {
    verbatim(req, res, 206, "bytes 1000-1999/300000", file.substr(1000, 1500));
  });
  server.get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  struct Case {
    const char* path;
    uint64_t offset, length;
    bool cancel;
    bool ok;
    const char* error;
  };
  // Offset 299999 with length 1 is the file's last byte; length 0 has no valid form, since its
  // last byte would be 999, before its first.
  const Case cases[] = {
      {"/honest", 1000, 1000, false, true, ""},
      {"/honest", 0, 300000, false, true, ""},
      {"/honest", 299999, 1, false, true, ""},
      {"/ignores", 1000, 1000, false, false, "HTTP 200"},
      {"/shifted", 1000, 1000, false, false, "Send/Receive failed"},
      {"/longer", 1000, 1000, false, false, "Send/Receive failed"},
      {"/missing", 1000, 1000, false, false, "HTTP 404"},
      {"/honest", 1000, 0, false, false, "Invalid range"},
      {"/honest", 1000, 1000, true, false, "Cancelled"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.path) + " " + std::to_string(c.offset) + "+" + std::to_string(c.length);
    // The server is shared by all cases and /honest is asked repeatedly, so requests are counted
    // relative to this.
    const size_t before = server.requests_to(c.path).size();
    std::atomic<bool> cancel{c.cancel};
    HttpOptions options;
    options.timeout_ms = 5000;
    options.cancel = &cancel;
    std::string got, error;
    const bool ok = http_get_range(server.url(c.path), c.offset, c.length,
                                   [&](const char* d, size_t n) { return got.append(d, n), true; }, options, &error);
    EXPECT_EQ(ok, c.ok) << what << ": " << error;
    if (c.ok) {
      EXPECT_TRUE(got == file.substr(c.offset, c.length)) << what;
      const auto sent = server.requests_to(c.path);
      ASSERT_EQ(sent.size(), before + 1) << what;
      // The end of a Range header is inclusive: 1000 bytes from 1000 are "bytes=1000-1999".
      EXPECT_EQ(sent.back().header("Range"),
                "bytes=" + std::to_string(c.offset) + "-" + std::to_string(c.offset + c.length - 1));
    } else {
      EXPECT_EQ(error, c.error) << what;
      EXPECT_EQ(got, "") << what << ": nothing of a refused answer reaches the sink";
    }
  }
}

}  // namespace
}  // namespace varnholt
