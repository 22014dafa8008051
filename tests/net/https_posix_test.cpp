// Certificates are validated in full: a self-signed server is refused, and a
// trusted one may not send a GET down to plain http.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "net/http_client.h"
#include "support/helpers.h"
#include "support/raw_server.h"

namespace varnholt {
namespace {

// A self-signed certificate for 127.0.0.1 with its key, made in `dir`.
struct TestCertificate {
  std::filesystem::path cert, key;
};

TestCertificate make_certificate(const std::filesystem::path& dir) {
  TestCertificate c{dir / "cert.pem", dir / "key.pem"};
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                          c.key.string() + "' -out '" + c.cert.string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return c;
}

// An https server on 127.0.0.1 running for the scope of a case.
class TlsServer {
 public:
  explicit TlsServer(const TestCertificate& c) : server_(c.cert.c_str(), c.key.c_str()) {}
  ~TlsServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::SSLServer& routes() { return server_; }
  std::string start() {
    EXPECT_TRUE(server_.is_valid());
    const int port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    server_.wait_until_ready();
    return "https://127.0.0.1:" + std::to_string(port);
  }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
};

TEST(Https, SelfSignedCertificateIsRejected) {
  test::TempDir dir;
  TlsServer server(make_certificate(dir.path()));
  server.routes().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret", "text/plain");
  });
  const std::string url = server.start() + "/x";
  HttpResult r = http_get_string(url, "", 5000);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "HTTP request failed");
  EXPECT_TRUE(r.body.empty());
  std::atomic<bool> cancel{false};
  std::string err;
  EXPECT_FALSE(http_download_file(url, dir / "x.bin", {}, cancel, &err, 5000));
  EXPECT_EQ(err, "Send/Receive failed");
}

// A trusted https server answering 302 to a plain-http URL on a second
// loopback server: every kind of GET fails with its own failure text and the
// http server sees no connection at all, while a redirect that stays on https
// is followed. The certificate is trusted through SSL_CERT_FILE, as OpenSSL
// programs take it on Linux.
// The Windows half is not run: WinHTTP trusts only the Windows certificate
// stores, and a test root put there is trusted by the whole Wine prefix (on
// Windows, by the user's account, behind a confirmation dialog) while the
// test runs, so every suite running beside it would trust it too. The rule
// itself is the shared one both layers call, and its refusal of other schemes
// is tested on both builds.
TEST(Https, RedirectDownToPlainHttpIsRefused) {
  test::TempDir dir;
  const TestCertificate cert = make_certificate(dir.path());
  test::RawServer plain([](test::RawConnection& conn) {
    conn.read_request();
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nplain");
  });
  TlsServer server(cert);
  std::string secure;
  server.routes().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  server.routes().Get("/across", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", secure + "/ok");
  });
  server.routes().Get("/down", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", plain.url("/file"));
  });
  secure = server.start();
  ASSERT_EQ(::setenv("SSL_CERT_FILE", cert.cert.c_str(), 1), 0);
  struct Unset {
    ~Unset() { ::unsetenv("SSL_CERT_FILE"); }
  } unset;

  HttpResult across = http_get_string(secure + "/across", "", 5000);
  EXPECT_TRUE(across.ok) << across.error << ": the server must be trusted for the rest to mean anything";
  EXPECT_EQ(across.body, "secure");

  HttpResult text = http_get_string(secure + "/down", "", 5000);
  EXPECT_FALSE(text.ok);
  EXPECT_EQ(text.error, "HTTP request failed");
  EXPECT_TRUE(text.body.empty());
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(http_get_bytes(secure + "/down", bytes, 5000));
  EXPECT_TRUE(bytes.empty());
  std::atomic<bool> cancel{false};
  std::string err;
  EXPECT_FALSE(http_download_file(secure + "/down", dir / "file.bin", {}, cancel, &err, 5000));
  EXPECT_EQ(err, "Send/Receive failed");
  EXPECT_FALSE(std::filesystem::exists(dir / "file.bin"));
  EXPECT_EQ(plain.connections(), 0);

  // The http server answers when asked directly, so the zero above is the
  // refusal's doing.
  EXPECT_EQ(http_get_string(plain.url("/file"), "", 5000).body, "plain");
  EXPECT_EQ(plain.connections(), 1);
}

// A kept connection carries the calls to a trusted https server over one
// handshake, and is never a way around validation: once the certificate is no
// longer trusted, the next call through the same connection is refused.
TEST(Https, AKeptConnectionIsReusedOnlyUnderTheSameTrust) {
  test::TempDir dir;
  const TestCertificate cert = make_certificate(dir.path());
  TlsServer server(cert);
  std::mutex m;
  std::set<int> client_ports;
  server.routes().Get("/f", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(m);
    client_ports.insert(req.remote_port);
    res.set_content("secure", "text/plain");
  });
  const std::string url = server.start() + "/f";
  ASSERT_EQ(::setenv("SSL_CERT_FILE", cert.cert.c_str(), 1), 0);
  struct Unset {
    ~Unset() { ::unsetenv("SSL_CERT_FILE"); }
  } unset;
  HttpConnection connection;
  std::atomic<bool> cancel{false};
  for (int i = 0; i < 3; ++i) {
    std::string err;
    ASSERT_TRUE(http_download_file(url, dir / "f.bin", {}, cancel, &err, 5000, {}, 0, &connection)) << err;
    EXPECT_EQ(test::read_file(dir / "f.bin"), "secure");
  }
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(client_ports.size(), 1u) << "one connection, one handshake";
  }
  ::unsetenv("SSL_CERT_FILE");
  std::string err;
  EXPECT_FALSE(http_download_file(url, dir / "g.bin", {}, cancel, &err, 5000, {}, 0, &connection));
  EXPECT_EQ(err, "Send/Receive failed");
  EXPECT_FALSE(std::filesystem::exists(dir / "g.bin"));
}

// The launcher speaks HTTP/1.1 only: over TLS its handshake offers exactly
// that protocol (ALPN "http/1.1"), never a newer one it does not handle.
TEST(Https, OnlyHttp11IsOfferedInTheHandshake) {
  test::TempDir dir;
  const TestCertificate cert = make_certificate(dir.path());
  static std::mutex offered_mutex;
  static std::vector<std::string> offered;  // the protocol lists of every handshake
  {
    std::lock_guard<std::mutex> lock(offered_mutex);
    offered.clear();
  }
  httplib::SSLServer server([&](SSL_CTX& ctx) {
    if (SSL_CTX_use_certificate_chain_file(&ctx, cert.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(&ctx, cert.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return false;
    }
    SSL_CTX_set_alpn_select_cb(
        &ctx,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
          {
            std::lock_guard<std::mutex> lock(offered_mutex);
            offered.emplace_back(reinterpret_cast<const char*>(in), inlen);
          }
          static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
          return SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, kHttp11, sizeof kHttp11, in,
                                       inlen) == OPENSSL_NPN_NEGOTIATED
                     ? SSL_TLSEXT_ERR_OK
                     : SSL_TLSEXT_ERR_NOACK;
        },
        nullptr);
    return true;
  });
  server.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  ASSERT_TRUE(server.is_valid());
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  server.wait_until_ready();
  ASSERT_EQ(::setenv("SSL_CERT_FILE", cert.cert.c_str(), 1), 0);
  struct Unset {
    ~Unset() { ::unsetenv("SSL_CERT_FILE"); }
  } unset;
  const HttpResult r = http_get_string("https://127.0.0.1:" + std::to_string(port) + "/x", "", 5000);
  server.stop();
  thread.join();
  EXPECT_TRUE(r.ok) << r.error;
  std::lock_guard<std::mutex> lock(offered_mutex);
  ASSERT_EQ(offered.size(), 1u) << "one handshake, with ALPN";
  EXPECT_EQ(offered[0], std::string("\x08http/1.1"));
}

}  // namespace
}  // namespace varnholt
