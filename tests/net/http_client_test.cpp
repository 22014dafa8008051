/*
 * Checks how URLs are split and how the string, byte and POST calls behave against a local server.
 * Most tests look at both ends: the result handed to the caller, and the requests the server
 * recorded. An error status counts as an answer and keeps its body, while a transport failure
 * yields an empty result with a fixed error text. Redirects and the proxy setting are tested
 * through the same public calls, so no test reaches into the client.
 */
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "support/helpers.h"
#include "support/raw_server.h"
#include "support/test_server.h"

namespace varnholt {
namespace {

TEST(CrackUrl, SplitsAndLimits) {
  struct Case {
    std::string url;
    bool ok;
    bool https;
    uint16_t port;
    std::string host;
    std::string path;
  };
  // These two sit on either side of the host limit: 255 characters pass and 256 are refused.
  const std::string host255(255, 'h'), host256(256, 'h');
  // The long rows pin two more limits. A path of 2047 characters including its slash passes and
  // 2048 fails; a query of 1023 including the question mark passes and 1024 fails, although that
  // whole path is far below the first limit. The other rows show that user info and fragment are
  // dropped, a space becomes %20 and a missing path becomes "/".
  const Case cases[] = {
      {"https://play.example/api/x", true, true, 443, "play.example", "/api/x"},
      {"http://play.example:8080", true, false, 8080, "play.example", "/"},
      {"http://play.example/a?b=1&c=2", true, false, 80, "play.example", "/a?b=1&c=2"},
      {"http://play.example/f?q=1#frag", true, false, 80, "play.example", "/f?q=1"},
      {"http://u:p@play.example:81/a b", true, false, 81, "play.example", "/a%20b"},
      {"http://127.0.0.1:1/" + std::string(2046, 'p'), true, false, 1, "127.0.0.1", "/" + std::string(2046, 'p')},
      {"http://127.0.0.1:1/" + std::string(2047, 'p'), false, false, 0, "", ""},
      {"http://" + host255 + "/", true, false, 80, host255, "/"},
      {"http://" + host256 + "/", false, false, 0, "", ""},
      {"http://h/a?" + std::string(1022, 'q'), true, false, 80, "h", "/a?" + std::string(1022, 'q')},
      {"http://h/a?" + std::string(1023, 'q'), false, false, 0, "", ""},
      {"", false, false, 0, "", ""},
      {"ftp://h/x", false, false, 0, "", ""},
      {"file:///etc/passwd", false, false, 0, "", ""},
      {"play.example/api", false, false, 0, "", ""},
      // Letters beyond ASCII: the ASCII form browsers use, capitals mapped.
      {"https://žaidimas.lt/api", true, true, 443, "xn--aidimas-cxb.lt", "/api"},
      {"https://ŽAIDIMAS.lt:8443/", true, true, 8443, "xn--aidimas-cxb.lt", "/"},
  };
  for (const auto& c : cases) {
    CrackedUrl got = crack_url(c.url);
    EXPECT_EQ(got.ok, c.ok) << c.url.substr(0, 60);
    // For refused URLs only the ok flag is compared, so the zeros and empty strings in those rows
    // say nothing about what crack_url leaves in the other fields.
    if (!c.ok || !got.ok) continue;
    EXPECT_EQ(got.https, c.https);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.path, c.path);
  }
}

// GoogleTest builds a new fixture for each test, so the recorded requests start from none and can
// be counted exactly.
class HttpTest : public ::testing::Test {
 protected:
  test::TestServer server;
};

TEST_F(HttpTest, GetSendsTheStandardHeadersAndKeepsTheQuery) {
  server.serve("/a", 200, "hello");
  HttpResult r = http_get_string(server.url("/a?b=1&c=2"), "", 5000);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  EXPECT_TRUE(r.error.empty());
  EXPECT_GT(r.elapsed_ms, 0.0);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/a?b=1&c=2");
  EXPECT_EQ(reqs[0].header("User-Agent"), "VarnholtLauncher/1.0");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json, */*");
  EXPECT_EQ(reqs[0].header_count("Accept"), 1u);
  EXPECT_EQ(reqs[0].header_count("Authorization"), 0u);
  EXPECT_EQ(reqs[0].header_count("Expect"), 0u);

  // The caller passes the bare token and the client adds the "Bearer " prefix. With an empty
  // token, as above, the header is left out altogether.
  http_get_string(server.url("/a"), "tok-1", 5000);
  reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header_count("Authorization"), 1u);
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok-1");
}

TEST_F(HttpTest, StatusRules) {
  server.serve("/missing", 404, "{\"error\":\"nope\"}");
  server.serve("/empty", 204, "");
  // The explicit length of 6 is needed because the literal contains a zero byte, at which the
  // plain constructor would stop after four characters.
  server.serve("/bytes", 200, std::string("\x89PNG\0\1", 6), "image/png");
  HttpResult r = http_get_string(server.url("/missing"), "", 5000);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.error, "HTTP 404");
  // The server's own error text stays readable for the caller even though ok is false.
  EXPECT_EQ(r.body, "{\"error\":\"nope\"}");
  EXPECT_GT(r.elapsed_ms, 0.0);

  r = http_get_string(server.url("/empty"), "", 5000);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());

  // The old content makes two rules visible: a failed call leaves the vector as it was, and a
  // successful one replaces the bytes instead of adding to them.
  std::vector<uint8_t> out{1, 2, 3};
  EXPECT_FALSE(http_get_bytes(server.url("/missing"), out, 5000));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3})) << "a failed request leaves the vector alone";
  EXPECT_FALSE(http_get_bytes(server.url("/empty"), out, 5000)) << "a 2xx answer without a body";
  EXPECT_TRUE(http_get_bytes(server.url("/bytes"), out, 5000));
  EXPECT_EQ(out, (std::vector<uint8_t>{0x89, 'P', 'N', 'G', 0, 1}));
}

// Every method follows a redirect within http or https (or up to https): 301,
// 302 and 303 turn a POST into a GET without its body, 307 and 308 send it
// again with the body.
TEST_F(HttpTest, RedirectPolicyForGetAndPost) {
  for (int code : {301, 302, 303, 307, 308}) {
    // The code is captured by value because the handler runs long after this turn of the loop has
    // ended.
    auto redirect = [this, code](const httplib::Request&, httplib::Response& res) {
      res.status = code;
      res.set_header("Location", server.url("/final"));
    };
    server.get("/r" + std::to_string(code), redirect);
    server.post("/r" + std::to_string(code), redirect);
  }
  // Echoing the method and body shows what arrived after the redirect: "GET:" means the POST lost
  // both its method and its body, while 307 must give POST:{"a":1}.
  auto landed = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + ":" + req.body, "text/plain");
  };
  server.get("/final", landed);
  server.post("/final", landed);
  struct Case {
    int code;
    const char* get_lands_as;
    const char* post_lands_as;
  };
  const Case cases[] = {
      {301, "GET:", "GET:"}, {302, "GET:", "GET:"}, {303, "GET:", "GET:"},
      {307, "GET:", "POST:{\"a\":1}"}, {308, "GET:", "POST:{\"a\":1}"},
  };
  for (const auto& c : cases) {
    const std::string url = server.url("/r" + std::to_string(c.code));
    HttpResult g = http_get_string(url, "", 5000);
    EXPECT_TRUE(g.ok) << c.code;
    EXPECT_EQ(g.body, c.get_lands_as) << c.code;
    HttpResult p = http_post_json(url, "{\"a\":1}", "", 5000);
    EXPECT_TRUE(p.ok) << c.code << " " << p.error;
    EXPECT_EQ(p.status, 200) << c.code;
    EXPECT_EQ(p.body, c.post_lands_as) << c.code;
  }
}

TEST_F(HttpTest, PostSendsExactHeadersAndBody) {
  server.post("/api/auth/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"ok\":true}", "application/json");
  });
  // The name contains a letter that takes two bytes in UTF-8, so a Content-Length counted in
  // characters would come out one too small.
  const std::string body = R"({"password":"p","username":"Žygis"})";
  HttpResult r = http_post_json(server.url("/api/auth/login"), body, "", 5000);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.body, "{\"ok\":true}");
  // An empty body must still be announced with a Content-Length of 0, which the last check below
  // confirms.
  http_post_json(server.url("/api/auth/login"), "", "", 5000);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(reqs[0].header("User-Agent"), "VarnholtLauncher/1.0");
  EXPECT_EQ(reqs[0].header_count("Authorization"), 0u);
  EXPECT_EQ(reqs[0].header_count("Expect"), 0u);
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[1].header("Content-Length"), "0");
}

TEST_F(HttpTest, TransportFailures) {
  // A body that breaks off before its announced length.
  server.get("/short", [](const httplib::Request&, httplib::Response& res) {
    // The header promises 1000 bytes but only 11 are sent before the connection closes.
    res.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("{\"partial\":", 11);
      return false;  // close the connection
    });
  });
  // A stream that stalls in mid-body until the server is released.
  server.get("/stall", [this](const httplib::Request&, httplib::Response& res) {
    // Headers and the first three bytes arrive, then nothing more, so the client's 1000 ms
    // time-out has to end the call in the middle of the body.
    res.set_chunked_content_provider("application/json", [this](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("[1,", 3);
        return true;
      }
      server.wait_for_release();
      return false;
    });
  });
  struct Case {
    const char* what;
    HttpResult r;
    const char* error;
  };
  // The requests run while this table is being filled, so the loop below only compares results
  // that are already complete.
  const Case cases[] = {
      {"short GET", http_get_string(server.url("/short"), "", 5000), "HTTP request failed"},
      {"stalled GET", http_get_string(server.url("/stall"), "", 1000), "HTTP request failed"},
      {"invalid URL", http_get_string("", "", 1000), "Invalid URL"},
      {"nobody listening", http_get_string("http://127.0.0.1:1/x", "", 2000), "HTTP request failed"},
      {"nobody listening POST", http_post_json("http://127.0.0.1:1/x", "{}", "", 2000), "HTTP POST failed"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.r.ok) << c.what;
    EXPECT_EQ(c.r.error, c.error) << c.what;
    {
      // The short and stalled answers did begin with a status and some bytes, yet neither may
      // reach the caller: a half-received body must not be mistaken for an answer.
      EXPECT_EQ(c.r.status, 0) << c.what;
      EXPECT_EQ(c.r.elapsed_ms, 0.0) << c.what;
      EXPECT_TRUE(c.r.body.empty()) << c.what;
    }
  }
}

#ifndef _WIN32
// Wine does not honour the receive time-out while waiting for the headers, so
// this case runs on the native build only.
TEST_F(HttpTest, StallBeforeTheHeadersTimesOut) {
  server.get("/silent", [this](const httplib::Request&, httplib::Response& res) {
    // The headers go out only after the handler returns, so the client sees no byte of an answer
    // within its 800 ms.
    server.wait_for_release();
    res.set_content("late", "text/plain");
  });
  HttpResult r = http_get_string(server.url("/silent"), "", 800);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "HTTP request failed");
}

#endif

// A redirect to another scheme is refused on both builds: nothing of the
// file it names may come back.
TEST_F(HttpTest, OnlyHttpAndHttpsAreSpoken) {
  test::TempDir dir;
  test::write_file(dir / "secret.txt", "local secret");
  // generic_string() gives forward slashes on both platforms, as a URL needs.
  const std::string file_url = "file://" + (dir / "secret.txt").generic_string();
  server.get("/to-file", [file_url](const httplib::Request&, httplib::Response& res) { res.set_redirect(file_url); });
  // Given directly, the scheme is refused when the URL is split. Reached through a redirect, it is
  // refused during the transfer, hence the different error text below.
  EXPECT_EQ(http_get_string(file_url, "", 1000).error, "Invalid URL");
  HttpResult r = http_get_string(server.url("/to-file"), "", 2000);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "HTTP request failed");
  EXPECT_EQ(r.body.find("local secret"), std::string::npos);
  std::atomic<bool> cancel{false};
  std::string err;
  // The download call must refuse the same redirect, since it could otherwise copy a local file to
  // the destination.
  EXPECT_FALSE(http_download_file(server.url("/to-file"), dir / "got.bin", {}, cancel, &err, 2000));
  EXPECT_EQ(err, "Send/Receive failed");
  EXPECT_FALSE(test::exists(dir / "got.bin"));
}

#ifndef _WIN32
// A proxy named by the environment carries the request, in absolute form.
// (WinHTTP's system proxy comes from the machine's proxy settings, not from
// the environment of the process, so this half is Linux only.)
TEST(HttpProxy, TakenFromTheEnvironment) {
  // The proxy answers by itself and contacts no origin. Names under .invalid are reserved and do
  // not resolve, so a good answer proves that the request came here.
  test::RawServer proxy([](test::RawConnection& c) {
    if (c.read_request().empty()) return;
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
  });
  test::set_env("http_proxy", proxy.base());
  HttpResult r = http_get_string("http://origin.invalid:8080/api/x?y=1", "", 5000);
  // The environment belongs to the whole process, so the variable is emptied before the checks. A
  // failing ASSERT returns early and would otherwise leave later tests pointed at a proxy that is
  // gone.
  test::set_env("http_proxy", "");
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "proxied");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // A proxy needs the full URL in the request line to know the origin, whereas a direct request
  // carries only the path and query.
  EXPECT_EQ(test::split_head(proxy.requests()[0]).request_line, "GET http://origin.invalid:8080/api/x?y=1 HTTP/1.1");
}
#endif

}  // namespace
}  // namespace varnholt
