// Certificates are validated in full: a self-signed server is refused.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "net/http_client.h"

namespace varnholt {
namespace {

TEST(Https, SelfSignedCertificateIsRejected) {
  auto dir = std::filesystem::temp_directory_path() / ("varnholt_tls_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto cert = dir / "cert.pem", key = dir / "key.pem";
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" +
                          key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/x";
  HttpResult r = http_get_string(url, "", 5000);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "HTTP request failed");
  EXPECT_TRUE(r.body.empty());
  std::atomic<bool> cancel{false};
  std::string err;
  EXPECT_FALSE(http_download_file(url, dir / "x.bin", {}, cancel, &err, 5000));
  EXPECT_EQ(err, "Send/Receive failed");
  server.stop();
  t.join();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnholt
