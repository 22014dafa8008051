#include "demo_server/demo_server.h"

#include <httplib.h>

#include <fstream>
#include <iterator>

#include "demo_server/account_store.h"
#include "demo_server/manifest_builder.h"
#include "demo_server/world_sim.h"
#include "net/sha256.h"

namespace varnholt::tools {

using nlohmann::json;

struct DemoServer::Impl {
  DemoServerOptions opts;
  httplib::Server http;
  std::unique_ptr<AccountStore> accounts;
  FolderDigests client_digests;
  WorldSim world;

  std::string read_text(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  // URLs point back at the address the launcher used to reach this server.
  static std::string base_of(const httplib::Request& req, int port) {
    std::string host = req.get_header_value("Host");
    if (host.empty() || host.find_first_of("/\\ @") != std::string::npos) host = "127.0.0.1:" + std::to_string(port);
    return "http://" + host;
  }

  static void answer(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=utf-8");
  }

  void manifest(const httplib::Request& req, httplib::Response& res, int port) {
    const std::string base = base_of(req, port);
    auto files = client_digests.scan(opts.content / "client");
    LauncherBuild launcher;
    std::string launcher_sha;
    const auto exe = opts.content / "launcher" / "VarnholtLauncher.exe";
    std::error_code ec;
    if (std::filesystem::is_regular_file(exe, ec)) {
      launcher.exe = exe;
      std::string v = read_text(opts.content / "launcher" / "version.txt");
      while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.pop_back();
      launcher.version = v.empty() ? "1.0.1" : v;
      launcher_sha = sha256_file_hex(exe);
    }
    std::string client_version = "1.0.0", asset_version = "687";
    try {
      json rel = json::parse(read_text(opts.content / "release.json"));
      client_version = rel.value("client_version", client_version);
      asset_version = rel.value("asset_version", asset_version);
    } catch (const std::exception&) {
    }
    answer(res, 200,
           build_manifest(files, base + "/files", launcher, base + "/launcher/VarnholtLauncher.exe", launcher_sha,
                          client_version, asset_version));
  }

  void patch_notes(const httplib::Request& req, httplib::Response& res, int port) {
    json out = {{"notes", json::array()}};
    try {
      json doc = json::parse(read_text(opts.content / "notes.json"));
      for (const auto& n : doc.at("notes")) {
        json note = n;
        if (n.contains("banner") && n["banner"].is_string()) {
          note["banner_png_url"] = base_of(req, port) + "/banners/" + url_path(n["banner"].get<std::string>());
          note.erase("banner");
        }
        out["notes"].push_back(note);
      }
    } catch (const std::exception&) {
    }
    answer(res, 200, out);
  }

  static json session_json(const Session& s) {
    return {{"ok", true},
            {"token", s.token},
            {"account_id", s.account_id},
            {"username", s.username},
            {"display_name", s.display_name}};
  }

  void auth(const httplib::Request& req, httplib::Response& res, bool registering) {
    json body;
    try {
      body = json::parse(req.body);
    } catch (const std::exception&) {
      return answer(res, 400, {{"ok", false}, {"error", "Klaidingas užklausos formatas"}});
    }
    auto field = [&](const char* key) {
      auto it = body.is_object() ? body.find(key) : body.end();
      return (it != body.end() && it->is_string()) ? it->get<std::string>() : std::string();
    };
    const std::string user = field("username"), pass = field("password"), email = field("email");
    if (user.empty() || pass.empty() || (registering && email.empty())) {
      return answer(res, 400, {{"ok", false}, {"error", "Užpildykite visus laukus"}});
    }
    Session s;
    AuthOutcome o = registering ? accounts->register_account(user, email, pass, s) : accounts->login(user, pass, s);
    switch (o) {
      case AuthOutcome::ok: return answer(res, 200, session_json(s));
      case AuthOutcome::bad_input:
        return answer(res, 400,
                      {{"ok", false},
                       {"error", "Vardas 3–32 simbolių, slaptažodis bent 6 simbolių, el. paštas su @"}});
      case AuthOutcome::wrong_password:
        return answer(res, 401, {{"ok", false}, {"error", "Neteisingas vardas arba slaptažodis"}});
      case AuthOutcome::name_taken: return answer(res, 409, {{"ok", false}, {"error", "Šis vardas jau užimtas"}});
      case AuthOutcome::failure: break;
    }
    answer(res, 500, {{"ok", false}, {"error", "Serverio klaida"}});
  }
};

DemoServer::DemoServer(DemoServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(options);
}

DemoServer::~DemoServer() { stop(); }

bool DemoServer::start(std::string* error_out) {
  Impl& m = *impl_;
  const auto db = m.opts.database.empty() ? m.opts.content / "accounts.sqlite" : m.opts.database;
  m.accounts = std::make_unique<AccountStore>(db.string(), m.opts.pbkdf2_iterations);
  if (!m.accounts->ok()) {
    if (error_out) *error_out = "cannot open the account database " + db.string();
    return false;
  }
  m.http.set_payload_max_length(64 * 1024);
  m.http.set_read_timeout(10, 0);
  m.http.set_write_timeout(30, 0);
  m.http.Get("/api/launcher/manifest.json",
             [this](const httplib::Request& q, httplib::Response& r) { impl_->manifest(q, r, port_); });
  m.http.Get("/api/launcher/patch-notes",
             [this](const httplib::Request& q, httplib::Response& r) { impl_->patch_notes(q, r, port_); });
  m.http.Get("/api/multiplayer/world", [this](const httplib::Request&, httplib::Response& r) {
    Impl::answer(r, 200, impl_->world.snapshot(std::chrono::steady_clock::now()));
  });
  m.http.Post("/api/auth/login", [this](const httplib::Request& q, httplib::Response& r) { impl_->auth(q, r, false); });
  m.http.Post("/api/auth/register",
              [this](const httplib::Request& q, httplib::Response& r) { impl_->auth(q, r, true); });
  m.http.Post("/api/auth/guest", [this](const httplib::Request&, httplib::Response& r) {
    Session s;
    if (impl_->accounts->guest(s) == AuthOutcome::ok) return Impl::answer(r, 200, Impl::session_json(s));
    Impl::answer(r, 500, {{"ok", false}, {"error", "Serverio klaida"}});
  });
  // Static trees; the library refuses paths that climb out of them.
  std::error_code ec;
  for (const char* dir : {"client", "banners", "launcher"}) std::filesystem::create_directories(m.opts.content / dir, ec);
  m.http.set_mount_point("/files", (m.opts.content / "client").string());
  m.http.set_mount_point("/banners", (m.opts.content / "banners").string());
  m.http.set_mount_point("/launcher", (m.opts.content / "launcher").string());
  m.http.set_file_extension_and_mimetype_mapping("exe", "application/octet-stream");
  m.http.set_file_extension_and_mimetype_mapping("pak", "application/octet-stream");
  m.http.set_error_handler([](const httplib::Request&, httplib::Response& r) {
    if (r.body.empty()) Impl::answer(r, r.status, {{"ok", false}, {"error", "HTTP " + std::to_string(r.status)}});
  });
  port_ = m.opts.port > 0 ? (m.http.bind_to_port("127.0.0.1", m.opts.port) ? m.opts.port : -1)
                          : m.http.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    if (error_out) *error_out = "cannot listen on 127.0.0.1:" + std::to_string(m.opts.port);
    return false;
  }
  thread_ = std::thread([this] { impl_->http.listen_after_bind(); });
  while (!m.http.is_running()) std::this_thread::yield();
  return true;
}

void DemoServer::stop() {
  if (thread_.joinable()) {
    impl_->http.stop();
    thread_.join();
  }
}

}  // namespace varnholt::tools
