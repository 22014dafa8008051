// HTTP over libcurl, speaking exactly what the launcher's Windows build sends:
// the same request line, headers and body, the same redirect rules (GET
// follows, POST does not), the same failure texts. Only http and https are
// spoken, for requests and for redirects.
#include <curl/curl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include "net/http_client.h"

#include "platform/files.h"

namespace varnholt {

namespace {

constexpr const char* kUserAgent = "VarnholtLauncher/1.0";
constexpr size_t kHostLimit = 256, kPathLimit = 2048, kExtraLimit = 1024;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::string part(CURLUPart what, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, what, &out, flags) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// Splits and checks the URL; on success `handle` holds the parsed form.
CrackedUrl crack_into(const std::string& url, UrlHandle& handle) {
  CrackedUrl c;
  if (url.empty() || !handle.h) return c;
  if (curl_url_set(handle.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return c;
  std::string scheme = handle.part(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return c;
  std::string host = handle.part(CURLUPART_HOST);
  std::string port = handle.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::string path = handle.part(CURLUPART_PATH);
  std::string query = handle.part(CURLUPART_QUERY);
  std::string fragment = handle.part(CURLUPART_FRAGMENT);
  std::string extra;
  if (!query.empty()) extra += "?" + query;
  if (!fragment.empty()) extra += "#" + fragment;
  if (host.empty() || host.size() >= kHostLimit || path.size() >= kPathLimit || extra.size() >= kExtraLimit) {
    return c;
  }
  unsigned long p = port.empty() ? 0 : std::strtoul(port.c_str(), nullptr, 10);
  if (p == 0 || p > 65535) return c;
  c.ok = true;
  c.https = scheme == "https";
  c.host = host;
  c.port = static_cast<uint16_t>(p);
  c.path = path + extra;
  if (c.path.empty()) c.path = "/";
  return c;
}

struct Headers {
  curl_slist* list = nullptr;
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
  ~Headers() { curl_slist_free_all(list); }
};

// Time-outs bound each phase, not the whole transfer: the connect time-out,
// and a stall limit while nothing moves (waiting for the answer, or in the
// middle of the body). A large but healthy download is never cut.
struct Transfer {
  std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
  curl_off_t last_down = -1, last_up = -1;
  int timeout_ms = 0;
  const std::atomic<bool>* cancel = nullptr;
  bool cancelled = false;
  bool stalled = false;
};

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel && t->cancel->load()) {
    t->cancelled = true;
    return 1;
  }
  auto now = std::chrono::steady_clock::now();
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_move = now;
  } else if (std::chrono::duration<double, std::milli>(now - t->last_move).count() > t->timeout_ms) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// Sockets are made close-on-exec from the start, so a program started while a
// transfer runs (the game client, a new launcher) never inherits one.
curl_socket_t open_socket_cloexec(void*, curlsocktype, struct curl_sockaddr* addr) {
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

CURL* new_easy(CURLU* url, Transfer& t, int timeout_ms, curl_slist* headers) {
  global_init_once();
  CURL* e = curl_easy_init();
  if (!e) return nullptr;
  t.timeout_ms = timeout_ms > 0 ? timeout_ms : 1;
  curl_easy_setopt(e, CURLOPT_CURLU, url);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.timeout_ms));
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket_cloexec);
  return e;
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

HttpResult request(const std::string& url, const std::string* post_body, const std::string& token, int timeout_ms) {
  const auto start = std::chrono::steady_clock::now();
  HttpResult r;
  UrlHandle handle;
  if (!crack_into(url, handle).ok) {
    r.error = "Invalid URL";
    return r;
  }
  Headers headers;
  if (post_body) {
    headers.add("Content-Type: application/json");
    headers.add("Accept: application/json");
  } else {
    headers.add("Accept: application/json, */*");
  }
  if (!token.empty()) headers.add("Authorization: Bearer " + token);
  headers.add("Expect:");
  Transfer t;
  CURL* e = new_easy(handle.h, t, timeout_ms, headers.list);
  if (!e) {
    r.error = "WinHttpOpen failed";
    return r;
  }
  std::string body;
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  if (post_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  } else {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  }
  CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(e);
  if (rc != CURLE_OK) {
    // No answer, or a body that broke off: a transport failure either way.
    r.error = post_body ? "HTTP POST failed" : "HTTP request failed";
    return r;
  }
  r.status = static_cast<int32_t>(status);
  r.body = std::move(body);
  r.elapsed_ms = ms_since(start);
  r.ok = r.status >= 200 && r.status <= 299;
  if (!r.ok) r.error = "HTTP " + std::to_string(r.status);
  return r;
}

struct FileSink {
  std::filesystem::path dest, part;
  CURL* easy = nullptr;
  FILE* file = nullptr;
  bool opened = false, open_failed = false, write_failed = false, bad_status = false;
  uint64_t content_length = 0;
  const DownloadProgress* progress = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  Transfer* transfer = nullptr;

  bool open() {
    file = create_fresh_file(part);  // close-on-exec, never through a link
    opened = true;
    if (!file) open_failed = true;
    return file != nullptr;
  }
};

bool status_ok(long s) { return s >= 200 && s <= 299; }

size_t write_chunk(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<FileSink*>(user);
  const size_t n = size * count;
  if (s->cancel->load()) {
    s->transfer->cancelled = true;
    return 0;
  }
  if (!s->opened) {
    long status = 0;
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
    if (!status_ok(status)) {
      s->bad_status = true;
      return 0;
    }
    curl_off_t len = -1;
    curl_easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    s->content_length = len > 0 ? static_cast<uint64_t>(len) : 0;
    if (!s->open()) return 0;
  }
  if (!s->file) return 0;
  if (std::fwrite(data, 1, n, s->file) != n) {
    s->write_failed = true;
    return 0;
  }
  if (*s->progress) (*s->progress)(n, s->content_length);
  return n;
}

}  // namespace

CrackedUrl crack_url(const std::string& url) {
  UrlHandle handle;
  return crack_into(url, handle);
}

HttpResult http_get_string(const std::string& url, const std::string& token, int timeout_ms) {
  return request(url, nullptr, token, timeout_ms);
}

HttpResult http_post_json(const std::string& url, const std::string& json_body, const std::string& token,
                          int timeout_ms) {
  return request(url, &json_body, token, timeout_ms);
}

bool http_get_bytes(const std::string& url, std::vector<uint8_t>& out, int timeout_ms) {
  HttpResult r = http_get_string(url, {}, timeout_ms);
  if (!r.ok) return false;
  out.assign(r.body.begin(), r.body.end());
  return !out.empty();
}

bool http_download_file(const std::string& url, const std::filesystem::path& dest, DownloadProgress progress,
                        const std::atomic<bool>& cancel, std::string* error_out, int timeout_ms,
                        const DownloadCheck& accept) {
  auto fail = [&](const char* text) {
    if (error_out) *error_out = text;
    return false;
  };
  UrlHandle handle;
  if (!crack_into(url, handle).ok) return fail("Invalid URL");
  Headers headers;
  headers.add("Accept:");  // the download sends no Accept header at all
  headers.add("Expect:");
  Transfer t;
  t.cancel = &cancel;
  CURL* e = new_easy(handle.h, t, timeout_ms, headers.list);
  if (!e) return fail("WinHttpOpen failed");
  FileSink sink;
  sink.dest = dest;
  sink.part = dest;
  sink.part += ".part";
  sink.easy = e;
  sink.progress = &progress;
  sink.cancel = &cancel;
  sink.transfer = &t;
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 65536L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_chunk);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(e);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(e);

  auto discard = [&] {
    if (sink.file) std::fclose(sink.file);
    sink.file = nullptr;
    std::error_code ec;
    if (sink.opened) std::filesystem::remove(sink.part, ec);
  };
  if (t.cancelled) {
    discard();
    return fail("Cancelled");
  }
  if (sink.bad_status || (rc == CURLE_OK && !status_ok(status))) {
    discard();
    if (error_out) *error_out = "HTTP " + std::to_string(status);
    return false;
  }
  if (sink.open_failed) {
    discard();
    return fail("Cannot open file for writing");
  }
  if (sink.write_failed) {
    discard();
    return fail("Cannot write file");
  }
  if (rc != CURLE_OK) {
    // Includes a body shorter than its Content-Length and a read failure in
    // mid-body: the partial file never replaces `dest`.
    discard();
    return fail("Send/Receive failed");
  }
  if (!sink.opened && !sink.open()) return fail("Cannot open file for writing");  // empty body
  bool closed = std::fclose(sink.file) == 0;
  sink.file = nullptr;
  if (!closed) {
    discard();
    return fail("Cannot write file");
  }
  if (accept && !accept(sink.part)) {
    discard();
    return fail("Rejected");
  }
  if (std::rename(sink.part.c_str(), dest.c_str()) == 0) return true;
  std::error_code ec;
  std::filesystem::remove(dest, ec);
  return std::rename(sink.part.c_str(), dest.c_str()) == 0;
}

}  // namespace varnholt
