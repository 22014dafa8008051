#pragma once
// The project's reference game server: serves a content folder on 127.0.0.1
// and answers every request the launcher makes.
//
// Content folder:
//   client/                  the client build (manifest and /files/...)
//   launcher/VarnholtLauncher.exe, launcher/version.txt   optional new launcher
//   release.json             optional {"client_version": "...", "asset_version": "..."}
//   notes.json               {"notes": [{"version", "date", "title", "tag", "banner", "highlights"}]}
//   banners/                 the banner images the notes name
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace varnholt::tools {

struct DemoServerOptions {
  std::filesystem::path content;
  std::filesystem::path database;  // empty = content / "accounts.sqlite"
  int port = 0;                    // 0 = any free port
  int pbkdf2_iterations = 210000;
};

class DemoServer {
 public:
  explicit DemoServer(DemoServerOptions options);
  ~DemoServer();
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;

  // Binds 127.0.0.1 and starts serving on a thread; false when that fails.
  bool start(std::string* error_out);
  void stop();
  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace varnholt::tools
