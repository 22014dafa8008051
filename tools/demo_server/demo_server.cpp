#include "demo_server/demo_server.h"

#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "demo_server/account_store.h"
#include "demo_server/guarded_server.h"
#include "demo_server/manifest_builder.h"
#include "demo_server/world_host.h"
#include "core/update/release_trust.h"
#include "net/sha256.h"
#include "signing/release_signing.h"

namespace varnholt::tools {

using nlohmann::json;

namespace {
// More ranges than a download resumes or a viewer seeks with; beyond it one
// request could ask for many copies of a file.
constexpr size_t kMaxRanges = 8;
}  // namespace

bool normalize_public_url(const std::string& url, std::string& out, std::string* error_out) {
  // Works on a copy, because start() passes the same string as url and out; out is written only
  // once the text has passed.
  std::string u = url;
  while (!u.empty() && u.back() == '/') u.pop_back();
  const size_t scheme = u.rfind("https://", 0) == 0 ? 8 : u.rfind("http://", 0) == 0 ? 7 : 0;
  const bool ok = scheme > 0 && u.size() > scheme && u[scheme] != '/' &&
                  u.find_first_of("?#@ \t\r\n\\") == std::string::npos;
  if (!ok) {
    if (error_out) *error_out = "the public URL must be http:// or https:// with a host and no query: " + url;
    return false;
  }
  out = u;
  return true;
}

struct DemoServer::Impl {
  explicit Impl(DemoServerOptions o)
      : opts(std::move(o)), http(opts.guards) {}

  // Declared before http, whose constructor reads opts.guards; members are initialised in the
  // order of declaration.
  DemoServerOptions opts;
  GuardedHttpServer http;
  std::string base;  // every URL handed out starts with it
  std::unique_ptr<AccountStore> accounts;
  std::unique_ptr<WorldHost> world;
  FolderDigests client_digests;
  // Body bytes of client files sent (whole or as ranges), for the operator.
  std::atomic<uint64_t> client_bytes{0};

  std::string read_text(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  // The client's address; behind the trusted proxy the one it reports.
  std::string client_address(const httplib::Request& req) const {
    // The header counts only when the connection itself comes from the proxy. Any other client
    // could name a new address for each attempt and never meet the limit.
    if (!opts.trusted_proxy.empty() && req.remote_addr == opts.trusted_proxy) {
      const std::string real = req.get_header_value("X-Real-IP");
      if (!real.empty()) return real;
    }
    return req.remote_addr;
  }

  // Refuses range requests that would make a large or costly answer before
  // the file handler builds anything.
  httplib::Server::HandlerResponse check_request(const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Range") && !ranges_acceptable(req.get_header_value("Range"), kMaxRanges)) {
      answer(res, 416, {{"ok", false}, {"error", "Netinkamas baitų intervalas"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // False (with a 429 answer) when the client has used up its attempts.
  bool auth_allowed(const httplib::Request& req, httplib::Response& res) {
    int retry_after = 1;
    if (accounts->take_attempt(client_address(req), retry_after)) return true;
    res.set_header("Retry-After", std::to_string(retry_after));
    answer(res, 429, {{"ok", false}, {"error", "Per daug bandymų, pabandykite po minutės"}});
    return false;
  }

  static void answer(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=utf-8");
  }

  // The account database is out of reach: nothing was decided, try again.
  static void unavailable(httplib::Response& res) {
    res.set_header("Retry-After", "5");
    answer(res, 503, {{"ok", false}, {"error", "Paskyrų tarnyba laikinai nepasiekiama, pabandykite vėliau"}});
  }

  // The session a game server is shown: GET with "Authorization: Bearer TOKEN".
  void check_session(const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    Session s;
    // The prefix is 7 characters long. A missing or different header is answered like an unknown
    // session, without asking the store.
    const AuthOutcome o = auth.rfind("Bearer ", 0) == 0 ? accounts->session(auth.substr(7), s)
                                                        : AuthOutcome::unknown_session;
    if (o == AuthOutcome::ok) return answer(res, 200, session_json(s));
    if (o == AuthOutcome::unavailable) return unavailable(res);
    answer(res, 401, {{"ok", false}, {"error", "Sesija negalioja, prisijunkite iš naujo"}});
  }

  // Worked out once, when Impl is built. Taken per request it would change the manifest text every
  // second, and a signature would no longer fit the manifest fetched a moment before.
  std::string expires = format_rfc3339_utc(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                                           std::chrono::hours(24 * 30));

  // The signature of the manifest as it is served now; the same text for as
  // long as the content folder does not change. Each manifest text is signed
  // once: requests for the signature of a manifest already signed get the
  // kept signature, so they cost no signing.
  std::mutex signed_mutex;
  std::string signed_manifest, signed_file;
  void signature(httplib::Response& res) {
    if (opts.sign_key.empty()) return answer(res, 404, {{"ok", false}, {"error", "HTTP 404"}});
    // This must be the very text the manifest route sends; answer() also uses dump() without
    // arguments.
    const std::string text = current_manifest().dump();
    std::string sig, error;
    {
      // Held while signing, so requests that arrive together for a new text wait and share one
      // signature. A failed signing leaves the old pair in place, and the next request tries
      // again.
      std::lock_guard<std::mutex> lock(signed_mutex);
      if (signed_file.empty() || signed_manifest != text) {
        if (!sign_release_text_with_file(opts.sign_key, text, sig, &error)) {
          return answer(res, 404, {{"ok", false}, {"error", "HTTP 404"}});
        }
        signed_manifest = text;
        signed_file = sig;
      }
      // Copied under the lock, as another request may replace the pair once it is released.
      sig = signed_file;
    }
    res.set_content(sig, "application/json");
  }

  // The manifest of the content folder as it is now, its URLs under `base`.
  json current_manifest() {
    auto files = client_digests.scan(opts.content / "client");
    LauncherBuild launcher;
    std::string launcher_sha;
    const auto exe = opts.content / "launcher" / "VarnholtLauncher.exe";
    std::error_code ec;
    // Without the program file, launcher and launcher_sha stay as they were built. The form with
    // ec gives false on an error instead of throwing.
    if (std::filesystem::is_regular_file(exe, ec)) {
      launcher.exe = exe;
      std::string v = read_text(opts.content / "launcher" / "version.txt");
      while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.pop_back();
      launcher.version = v.empty() ? "1.0.1" : v;
      launcher_sha = sha256_file_hex(exe);
    }
    std::string client_version = "1.0.0", asset_version = "687";
    uint64_t release = 1;
    // A missing file reads as empty text, which fails to parse and leaves all three defaults. The
    // fields are read in turn, so those before a bad one still count: with a text in "release",
    // both versions are taken and release stays 1.
    try {
      json rel = json::parse(read_text(opts.content / "release.json"));
      client_version = rel.value("client_version", client_version);
      asset_version = rel.value("asset_version", asset_version);
      release = rel.value("release", release);
    } catch (const std::exception&) {
    }
    json m = build_manifest(files, base + "/files", launcher, base + "/launcher/VarnholtLauncher.exe", launcher_sha,
                            client_version, asset_version);
    add_chunk_urls(m, files, base + "/chunks");
    // Without a key the manifest has neither field. With one, the signature covers both, since it
    // is made over the whole text.
    if (!opts.sign_key.empty()) {
      m["release"] = release;
      m["expires"] = expires;
    }
    return m;
  }

  void patch_notes(httplib::Response& res) {
    json out = {{"notes", json::array()}};
    try {
      json doc = json::parse(read_text(opts.content / "notes.json"));
      for (const auto& n : doc.at("notes")) {
        json note = n;
        // The file name in the note becomes a full URL under /banners and the name itself is
        // dropped. A note without a text banner passes through unchanged.
        if (n.contains("banner") && n["banner"].is_string()) {
          note["banner_png_url"] = base + "/banners/" + url_path(n["banner"].get<std::string>());
          note.erase("banner");
        }
        out["notes"].push_back(note);
      }
    } catch (const std::exception&) {
    }
    // The status is 200 even after an error: a notes.json that is missing or does not parse gives
    // an empty list.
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
    // Counted before the body is parsed, so malformed requests use up attempts as well.
    if (!auth_allowed(req, res)) return;
    json body;
    try {
      body = json::parse(req.body);
    } catch (const std::exception&) {
      return answer(res, 400, {{"ok", false}, {"error", "Klaidingas užklausos formatas"}});
    }
    auto field = [&](const char* key) {
      // A body that is no object, a missing key and a value that is no text all give an empty
      // string, the same as a field left blank.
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
      case AuthOutcome::unavailable: return unavailable(res);
      // Neither register_account nor login returns this; the case keeps the switch complete and
      // would end in the 500 below.
      case AuthOutcome::unknown_session: break;
    }
    answer(res, 500, {{"ok", false}, {"error", "Serverio klaida"}});
  }
};

DemoServer::DemoServer(DemoServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

DemoServer::~DemoServer() { stop(); }

bool DemoServer::start(std::string* error_out) {
  Impl& m = *impl_;
  // Normalized in place, so a base taken from it has no final slash and the paths appended to it
  // bring their own.
  if (!m.opts.public_url.empty() && !normalize_public_url(m.opts.public_url, m.opts.public_url, error_out)) {
    return false;
  }
  StoreSettings store;
  store.pbkdf2_iterations = m.opts.pbkdf2_iterations;
  store.lifetimes = m.opts.sessions;
  store.auth_attempts_per_minute = m.opts.auth_attempts_per_minute;
  store.connections = m.opts.database_connections;
  m.accounts = open_account_store(
      m.opts.database.empty() ? "sqlite:" + (m.opts.content / "accounts.sqlite").string() : m.opts.database,
      std::move(store), error_out);
  if (!m.accounts) return false;
  m.world = std::make_unique<WorldHost>(*m.accounts);
  // Caps request bodies at 64 KiB; the sign-in routes need only a small JSON object.
  m.http.set_payload_max_length(64 * 1024);
  // A large answer goes out in more than one write (headers, then body; see
  // DeadlineStream): without this the second would wait for the client's
  // delayed acknowledgement (40 ms).
  m.http.set_tcp_nodelay(true);
  m.http.set_read_timeout(10, 0);
  m.http.set_write_timeout(30, 0);
  m.accounts->remove_expired();
  m.http.set_logger([this](const httplib::Request& q, const httplib::Response& r) {
    // Adds up the length given in the response header. Errors, other paths and HEAD requests,
    // which send no body, are left out.
    if (q.path.rfind("/files/", 0) != 0 || (r.status != 200 && r.status != 206) || q.method != "GET") return;
    impl_->client_bytes += std::strtoull(r.get_header_value("Content-Length").c_str(), nullptr, 10);
  });
  m.http.set_pre_routing_handler(
      [this](const httplib::Request& q, httplib::Response& r) { return impl_->check_request(q, r); });
  m.http.Get("/api/launcher/manifest.json", [this](const httplib::Request&, httplib::Response& r) {
    Impl::answer(r, 200, impl_->current_manifest());
  });
  m.http.Get("/api/launcher/manifest.json.sig",
             [this](const httplib::Request&, httplib::Response& r) { impl_->signature(r); });
  // Chunk indexes of the large client files, named by their digest.
  m.http.Get(R"(/chunks/([0-9a-f]{64})\.json)", [this](const httplib::Request& q, httplib::Response& r) {
    std::string text;
    // The route's pattern admits just 64 lower-case hex digits, so matches[1] cannot hold a path.
    // The empty 404 gets its JSON body from the error handler below.
    if (!impl_->client_digests.chunk_index(q.matches[1], text)) {
      r.status = 404;
      return;
    }
    r.set_content(text, "application/json");
  });
  m.http.Get("/api/launcher/patch-notes", [this](const httplib::Request&, httplib::Response& r) { impl_->patch_notes(r); });
  m.http.Get("/api/multiplayer/world", [this](const httplib::Request&, httplib::Response& r) {
    r.set_content(*impl_->world->feed(), "application/json; charset=utf-8");
  });
  m.http.Get("/api/auth/session",
             [this](const httplib::Request& q, httplib::Response& r) { impl_->check_session(q, r); });
  // For a proxy's or an operator's checks: the instance answers.
  m.http.Get("/api/health", [this](const httplib::Request&, httplib::Response& r) {
    Impl::answer(r, 200, {{"ok", true}, {"leads_world", impl_->world->leading()}});
  });
  m.http.Post("/api/auth/login", [this](const httplib::Request& q, httplib::Response& r) { impl_->auth(q, r, false); });
  m.http.Post("/api/auth/register",
              [this](const httplib::Request& q, httplib::Response& r) { impl_->auth(q, r, true); });
  m.http.Post("/api/auth/guest", [this](const httplib::Request& q, httplib::Response& r) {
    if (!impl_->auth_allowed(q, r)) return;
    Session s;
    // guest() has no outcome but ok and unavailable, so whatever is not ok becomes a 503.
    if (impl_->accounts->guest(s) == AuthOutcome::ok) return Impl::answer(r, 200, Impl::session_json(s));
    Impl::unavailable(r);
  });
  // Static trees; the library refuses paths that climb out of them.
  std::error_code ec;
  // Made before the mounts, because the library does not mount a folder that does not exist.
  for (const char* dir : {"client", "banners", "launcher"}) std::filesystem::create_directories(m.opts.content / dir, ec);
  m.http.set_mount_point("/files", (m.opts.content / "client").string());
  m.http.set_mount_point("/banners", (m.opts.content / "banners").string());
  m.http.set_mount_point("/launcher", (m.opts.content / "launcher").string());
  m.http.set_file_extension_and_mimetype_mapping("exe", "application/octet-stream");
  m.http.set_file_extension_and_mimetype_mapping("pak", "application/octet-stream");
  // The library calls this for error statuses. Answers that already carry a body keep it, so the
  // messages set by the handlers are not overwritten.
  m.http.set_error_handler([](const httplib::Request&, httplib::Response& r) {
    if (r.body.empty()) Impl::answer(r, r.status, {{"ok", false}, {"error", "HTTP " + std::to_string(r.status)}});
  });
  // A port above 0 is used as given; any other value lets the system choose a free one. Failure
  // gives -1 either way.
  port_ = m.opts.port > 0 ? (m.http.bind_to_port("127.0.0.1", m.opts.port) ? m.opts.port : -1)
                          : m.http.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    if (error_out) *error_out = "cannot listen on 127.0.0.1:" + std::to_string(m.opts.port);
    return false;
  }
  // Set after binding, since only then is port_ known, and before the thread starts, since the
  // handlers read base without a lock.
  m.base = m.opts.public_url.empty() ? base_url() : m.opts.public_url;
  m.world->start();
  // The wait below makes sure the server is running when start() returns, so the caller can
  // connect or call stop() at once.
  thread_ = std::thread([this] { impl_->http.listen_after_bind(); });
  while (!m.http.is_running()) std::this_thread::yield();
  return true;
}

uint64_t DemoServer::client_bytes_sent() const { return impl_->client_bytes.load(); }

// world is null until start() has opened the store.
bool DemoServer::leads_world() const { return impl_->world && impl_->world->leading(); }

void DemoServer::stop() {
  // The thread is not joinable when start() failed or stop() already ran, so a second call, such
  // as the destructor's, skips this part.
  if (thread_.joinable()) {
    impl_->http.stop();
    thread_.join();
  }
  if (impl_->world) impl_->world->stop();
}

}  // namespace varnholt::tools
