#pragma once
// The project's reference game server: serves a content folder on 127.0.0.1
// and answers every request the launcher makes.
//
// Content folder:
//   client/                  the client build (manifest and /files/...)
//   launcher/VarnholtLauncher.exe, launcher/version.txt   optional new launcher
//   release.json             optional {"client_version": "...", "asset_version": "...", "release": N}
//   notes.json               {"notes": [{"version", "date", "title", "tag", "banner", "highlights"}]}
//   banners/                 the banner images the notes name
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "demo_server/account_store.h"
#include "demo_server/request_limits.h"

namespace varnholt::tools {

struct DemoServerOptions {
  std::filesystem::path content;
  // The account store: "sqlite:PATH" (or a plain path), or a PostgreSQL
  // connection URI "postgresql://…" that several instances may share; empty =
  // SQLite in content / "accounts.sqlite".
  std::string database;
  // PostgreSQL: connections the request handlers share.
  int database_connections = 8;
  int port = 0;                    // 0 = any free port
  int pbkdf2_iterations = 210000;
  // The address every URL the server hands out starts with (manifest files,
  // launcher, banners), e.g. "https://updates.example.lt"; empty = the
  // listening address. Never taken from a request.
  std::string public_url;
  SessionLifetimes sessions;
  ConnectionGuards guards;
  // Sign-in, registration and guest attempts per client address and minute
  // (0 = no limit); over it the server answers 429.
  int auth_attempts_per_minute = 12;
  // A proxy in front of the server (e.g. nginx on 127.0.0.1): for requests
  // from this address the client address is taken from its X-Real-IP header.
  std::string trusted_proxy;
  // A release private key (PEM): the manifest then carries "release" (from
  // release.json, default 1) and "expires" (30 days after the start) and is
  // signed at /api/launcher/manifest.json.sig.
  std::filesystem::path sign_key;
};

// Checks a --public-url value: http:// or https://, a host, no query,
// fragment, user part or spaces. Returns it without trailing "/".
bool normalize_public_url(const std::string& url, std::string& out, std::string* error_out);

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
  // True while this instance advances the live world.
  bool leads_world() const;
  // The listening address, "http://127.0.0.1:PORT".
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Body bytes of client files sent so far, whole files and ranges alike.
  uint64_t client_bytes_sent() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace varnholt::tools
