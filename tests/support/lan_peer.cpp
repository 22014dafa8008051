// The hosts of the local-network tests, one program for each role, run inside
// the network namespaces the test makes (every address is given by the test):
//
//   lan_peer studio DIR RELEASE BIND RATE OUT
//     The studio's server: "/api/launcher/manifest.json" lists every file
//     under DIR as release RELEASE, each at "/objects/<sha256>" on this
//     server, and those objects are served at RATE bytes per second in all
//     (Range honoured). Writes OUT/port once listening; when standard input
//     ends, writes OUT/served ("<client address> <object bytes>" lines) and
//     exits.
//   lan_peer launcher DIR SERVER
//     A launcher: the real backend in DIR/base with its configuration in
//     DIR/config (which the test writes), local-network sharing attached,
//     against SERVER. Writes DIR/status ("state N", then the status text) once
//     its first update cycle has ended, and again after each later one; ends
//     when standard input ends.
//   lan_peer liar DIR CONTENT
//     A neighbour that announces every file under CONTENT and serves, for
//     each, bytes of the same size that are not it. Writes DIR/port; when
//     standard input ends, writes DIR/served ("<requests> <bytes>") and exits.
//   lan_peer announce TO PORT RELEASE CONTENT
//     Sends one announcement of every file under CONTENT (a server on PORT)
//     straight to TO's discovery port, not to the group.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/launcher_backend.h"
#include "lan/announcement.h"
#include "lan/backend_link.h"
#include "lan/udp_socket.h"
#include "net/rate_limiter.h"
#include "net/sha256.h"

namespace {

using namespace varnholt;

struct ContentFile {
  std::string path;  // relative, with '/'
  std::filesystem::path file;
  std::string sha256;
  uint64_t size = 0;
};

std::vector<ContentFile> read_content(const std::filesystem::path& dir) {
  std::vector<ContentFile> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    ContentFile f;
    f.file = e.path();
    const std::u8string rel = e.path().lexically_relative(dir).generic_u8string();
    f.path.assign(rel.begin(), rel.end());
    f.sha256 = sha256_file_hex(e.path());
    f.size = e.file_size();
    out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  const std::filesystem::path tmp = p.string() + ".tmp";
  std::ofstream(tmp, std::ios::binary) << text;
  std::filesystem::rename(tmp, p);
}

void wait_for_stdin_end() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int run_studio(const std::filesystem::path& dir, const std::string& release, const std::string& bind,
               uint64_t rate, const std::filesystem::path& out) {
  const std::vector<ContentFile> files = read_content(dir);
  std::map<std::string, const ContentFile*> by_digest;
  for (const auto& f : files) by_digest[f.sha256] = &f;
  RateLimiter limiter;
  limiter.set_rate(rate);
  std::mutex served_mutex;
  std::map<std::string, uint64_t> served;
  std::atomic<bool> stopping{false};
  httplib::Server server;
  server.Get("/api/launcher/manifest.json", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string base = "http://" + req.get_header_value("Host") + "/objects/";
    std::string body = "{\"launcher_version\": \"1.0.0\", \"client_version\": \"1.0.0\", \"asset_version\": " +
                       json_text(release) + ", \"files\": [";
    for (size_t i = 0; i < files.size(); ++i) {
      body += (i ? ", " : "") + std::string("{\"path\": ") + json_text(files[i].path) +
              ", \"url\": " + json_text(base + files[i].sha256) + ", \"sha256\": \"" + files[i].sha256 +
              "\", \"size\": " + std::to_string(files[i].size) + "}";
    }
    res.set_content(body + "]}", "application/json");
  });
  server.Get(R"(/objects/([0-9a-f]{64}))", [&](const httplib::Request& req, httplib::Response& res) {
    auto it = by_digest.find(req.matches[1]);
    if (it == by_digest.end()) {
      res.status = 404;
      return;
    }
    const ContentFile* f = it->second;
    const std::string client = req.remote_addr;
    res.set_content_provider(static_cast<size_t>(f->size), "application/octet-stream",
                             [&, f, client](size_t offset, size_t length, httplib::DataSink& sink) {
                               const size_t n = std::min<size_t>(length, 64 * 1024);
                               if (!limiter.take(n, &stopping)) return false;
                               std::string block(n, '\0');
                               std::ifstream in(f->file, std::ios::binary);
                               in.seekg(static_cast<std::streamoff>(offset));
                               if (!in.read(block.data(), static_cast<std::streamsize>(n))) return false;
                               if (!sink.write(block.data(), n)) return false;
                               std::lock_guard<std::mutex> lock(served_mutex);
                               served[client] += n;
                               return true;
                             });
  });
  const int port = server.bind_to_any_port(bind);
  if (port <= 0) return 1;
  std::thread listener([&] { server.listen_after_bind(); });
  server.wait_until_ready();
  write_text(out / "port", std::to_string(port) + "\n");
  wait_for_stdin_end();
  stopping = true;
  server.stop();
  listener.join();
  std::string report;
  for (const auto& [client, bytes] : served) report += client + " " + std::to_string(bytes) + "\n";
  write_text(out / "served", report);
  return 0;
}

int run_launcher(const std::filesystem::path& dir, const std::string& server) {
  BackendFolders f;
  f.base_dir = dir / "base";
  f.assets_dir = dir / "assets";
  f.config_dir = dir / "config";
  LauncherBackend backend(server, f, false);
  attach_lan_sharing(backend);
  backend.start_background();
  std::atomic<bool> done{false};
  // Each ended cycle is written out, so that the test sees the first one and
  // any it asks for later.
  std::thread watcher([&] {
    int reported = 0;
    while (!done.load()) {
      const int started = backend.update_cycles_started.load();
      const LauncherSnapshot s = backend.get_snapshot();
      const bool busy = s.update_state == UpdateState::checking || s.update_state == UpdateState::downloading ||
                        backend.refresh_requested.load();
      if (started > reported && !busy) {
        reported = started;
        write_text(dir / "status", "state " + std::to_string(s.update_state) + "\n" + s.status_text + "\n");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  wait_for_stdin_end();
  done = true;
  watcher.join();
  return 0;
}

int run_liar(const std::filesystem::path& dir, const std::filesystem::path& content) {
  VerifiedObjects table;
  std::filesystem::create_directories(dir / "wrong");
  int n = 0;
  for (const ContentFile& f : read_content(content)) {
    // The right size, other bytes.
    const std::filesystem::path wrong = dir / "wrong" / std::to_string(n++);
    std::ofstream(wrong, std::ios::binary) << std::string(static_cast<size_t>(f.size), 'X');
    table.add(f.sha256, wrong);
  }
  LanSharingOptions o;
  o.server.upload_bytes_per_second = 0;
  LanSharing sharing(table, o);
  std::string error;
  if (!sharing.apply(true, "2", &error)) {
    std::cerr << error << "\n";
    return 1;
  }
  write_text(dir / "port", std::to_string(sharing.server_port()) + "\n");
  wait_for_stdin_end();
  const uint64_t requests = sharing.requests_seen(), bytes = sharing.bytes_served();
  sharing.apply(false, "");
  write_text(dir / "served", std::to_string(requests) + " " + std::to_string(bytes) + "\n");
  return 0;
}

int run_announce(const std::string& to, uint16_t port, const std::string& release,
                 const std::filesystem::path& content) {
  std::vector<std::string> digests;
  for (const ContentFile& f : read_content(content)) digests.push_back(f.sha256);
  std::sort(digests.begin(), digests.end());
  std::string datagram;
  if (!encode_announcement(make_announcement(release, port, digests), datagram)) return 1;
  DiscoveryOptions d;
  UdpEndpoint at{d.endpoint.group, 0, "0.0.0.0"};
  const UdpHandle s = udp_open(at);
  if (s == kNoUdp) return 1;
  const bool sent = udp_send(s, UdpEndpoint{to, d.endpoint.port, "0.0.0.0"}, datagram);
  udp_close(s);
  return sent ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv, argv + argc);
  if (a.size() == 7 && a[1] == "studio") {
    return run_studio(std::filesystem::u8path(a[2]), a[3], a[4], std::stoull(a[5]), std::filesystem::u8path(a[6]));
  }
  if (a.size() == 4 && a[1] == "launcher") return run_launcher(std::filesystem::u8path(a[2]), a[3]);
  if (a.size() == 4 && a[1] == "liar") return run_liar(std::filesystem::u8path(a[2]), std::filesystem::u8path(a[3]));
  if (a.size() == 6 && a[1] == "announce") {
    return run_announce(a[2], static_cast<uint16_t>(std::stoi(a[3])), a[4], std::filesystem::u8path(a[5]));
  }
  std::cerr << "usage: see the head of lan_peer.cpp\n";
  return 2;
}
