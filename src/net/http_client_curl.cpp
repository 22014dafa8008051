// HTTP over libcurl, speaking exactly what the Windows build sends: the same
// request line (the split, escaped path), the same headers and body, HTTP/1.1
// only, the same redirect rules and failure texts.
//
// Each request runs through a multi handle polled every 20 ms, so that a
// cancel flag, the whole-call deadline and the per-phase time-out are checked
// while curl waits. Without an HttpConnection every step has handles of its
// own and its connection is closed after it; with one, the kept easy and
// multi handles carry curl's connection cache from call to call. Redirects
// are followed here, not by curl, so that every step is checked against the
// same policy as on Windows. Only http and https are spoken, for requests and
// for redirects.
#include <curl/curl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "net/http_client.h"
#include "net/http_common.h"
#include "platform/files.h"

namespace varnholt {

using namespace http_detail;

// The multi handle owns curl's connection cache; the easy handle is reset
// before each step, which keeps its connections.
struct HttpConnection::State {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~State() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);  // closes the kept connections
  }
};

HttpConnection::HttpConnection() : state_(std::make_unique<State>()) {}
HttpConnection::~HttpConnection() = default;

namespace {

using Clock = std::chrono::steady_clock;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What curl is handed: scheme, host and port as split, and the escaped path,
// so curl has nothing left to interpret (credentials and fragment are gone).
std::string curl_url_of(const CrackedUrl& c) {
  std::string host = c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host;
  return std::string(c.https ? "https://" : "http://") + host + ":" + std::to_string(c.port) + c.path;
}

bool header_named(std::string_view line, std::string_view name, std::string_view& value) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  value = line.substr(name.size() + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  return true;
}

// One call: the caller's handling of the final answer, and what happened.
struct Exchange {
  const HttpOptions* options = nullptr;
  Clock::time_point deadline = Clock::time_point::max();
  // Called once with the final answer's status and announced length (the
  // answer that is not followed); false ends the call.
  std::function<bool(long status, std::optional<uint64_t> length)> on_headers;
  // Body bytes of the final answer; false ends the call.
  std::function<bool(const char*, size_t)> on_data;

  // The step in progress.
  std::string url;
  bool https = false;
  bool post = false;
  int redirects = 0;
  Clock::time_point last_progress;

  // The answer of the step in progress.
  long status = 0;
  bool headers_done = false;
  bool bad_length = false;
  bool chunked = false;
  std::optional<uint64_t> length;
  std::string location;
  std::string content_range;
  std::string etag, last_modified;
  std::string next_url;  // set when this answer is followed
  bool refused_redirect = false;
  bool cancelled = false;
  bool handed = false;  // on_headers was called for this answer
  bool stopped_by_caller = false;
  uint64_t received = 0;

  void new_answer() {
    status = 0;
    headers_done = bad_length = chunked = refused_redirect = handed = false;
    length.reset();
    location.clear();
    content_range.clear();
    etag.clear();
    last_modified.clear();
    next_url.clear();
    received = 0;
  }
};

// The headers of the answer are complete: follow it, refuse it, or hand it to
// the caller. False makes curl stop reading.
bool finish_headers(Exchange& x) {
  x.headers_done = true;
  if (status_is_redirect(x.status) && !x.location.empty()) {
    const std::string target =
        !x.options || x.options->follow_redirects ? redirect_target(crack_url(x.url), x.location) : std::string();
    if (!target.empty()) {
      if (x.redirects >= kMaxRedirects) {
        x.refused_redirect = true;  // too many steps: a transport failure
        return false;
      }
      x.next_url = target;
      return false;  // the redirect's own body is not read
    }
    x.refused_redirect = true;
    // A GET never lands on a refused target; a POST ends at the redirect
    // itself, as the Windows layer's default policy does.
    if (!x.post) return false;
  }
  if (x.chunked) x.length.reset();
  if (x.bad_length && !status_has_no_body(x.status)) return false;
  if (status_has_no_body(x.status)) x.length = 0;
  x.handed = true;
  if (!x.on_headers(x.status, x.length)) {
    x.stopped_by_caller = true;
    return false;
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  x->last_progress = Clock::now();
  if (line.rfind("HTTP/", 0) == 0) {
    // A status line: the first of an interim (1xx) or of the final answer.
    x->new_answer();
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
      long s = 0;
      for (size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        s = s * 10 + (line[i] - '0');
      }
      x->status = s;
    }
    return n;
  }
  if (x->headers_done) return n;  // trailers after a chunked body
  if (line == "\r\n" || line == "\n") {
    if (x->status < 200) return n;  // an interim answer; the real one follows
    return finish_headers(*x) ? n : 0;
  }
  std::string_view value;
  if (header_named(line, "content-length", value)) {
    uint64_t v = 0;
    if (!parse_content_length(value, v) || (x->length && *x->length != v)) {
      x->bad_length = true;
    } else {
      x->length = v;
    }
  } else if (header_named(line, "content-range", value)) {
    x->content_range = std::string(value);
  } else if (header_named(line, "etag", value)) {
    x->etag = std::string(value);
  } else if (header_named(line, "last-modified", value)) {
    x->last_modified = std::string(value);
  } else if (header_named(line, "location", value)) {
    x->location = std::string(value);
  } else if (header_named(line, "transfer-encoding", value)) {
    x->chunked = value.find("chunked") != std::string_view::npos;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = size * count;
  x->last_progress = Clock::now();
  if (cancel_raised(*x->options)) {
    x->cancelled = true;  // between chunks too, not only while waiting
    return 0;
  }
  if (!x->headers_done || !x->next_url.empty()) return 0;
  if (!x->on_data(data, n)) {
    x->stopped_by_caller = true;
    return 0;
  }
  x->received += n;
  return n;
}

enum class End { complete, failed, cancelled };

// Runs one step to its end, through the kept multi handle when there is one.
// The time-out bounds each phase: name resolution, connect, TLS, sending, and
// every wait for bytes (header bytes count).
End perform(CURL* e, Exchange& x, CURLM* kept_multi) {
  CURLM* m = kept_multi ? kept_multi : curl_multi_init();
  if (!m) return End::failed;
  curl_multi_add_handle(m, e);
  const auto timeout = std::chrono::milliseconds(x.options->timeout_ms > 0 ? x.options->timeout_ms : 1);
  x.last_progress = Clock::now();
  curl_off_t resolved = 0, connected = 0, secured = 0, sent = 0;
  End end = End::failed;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) break;
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE) end = msg->data.result == CURLE_OK ? End::complete : End::failed;
      }
      break;
    }
    if (cancel_raised(*x.options)) {
      end = End::cancelled;
      break;
    }
    const auto now = Clock::now();
    if (now >= x.deadline) break;
    // A finished phase counts as progress, like a received byte.
    const std::pair<CURLINFO, curl_off_t*> phases[] = {{CURLINFO_NAMELOOKUP_TIME_T, &resolved},
                                                       {CURLINFO_CONNECT_TIME_T, &connected},
                                                       {CURLINFO_APPCONNECT_TIME_T, &secured},
                                                       {CURLINFO_SIZE_UPLOAD_T, &sent}};
    for (const auto& [info, seen] : phases) {
      curl_off_t v = 0;
      if (curl_easy_getinfo(e, info, &v) == CURLE_OK && v != *seen) {
        *seen = v;
        x.last_progress = now;
      }
    }
    if (now - x.last_progress > timeout) break;
    curl_multi_poll(m, nullptr, 0, 20, nullptr);
  }
  // A step removed before its end (cancel, time-out, a refused answer) takes
  // its connection down with it; only a finished one stays in the cache.
  curl_multi_remove_handle(m, e);
  if (!kept_multi) curl_multi_cleanup(m);
  return x.cancelled ? End::cancelled : end;
}

// Sockets are made close-on-exec from the start, so a program started while a
// transfer runs (the game client, a new launcher) never inherits one.
curl_socket_t open_socket_cloexec(void*, curlsocktype, struct curl_sockaddr* addr) {
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

struct Headers {
  curl_slist* list = nullptr;
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
  ~Headers() { curl_slist_free_all(list); }
};

struct Outcome {
  End end = End::failed;
  bool answered = false;  // the final answer's headers were read
  long status = 0;
  std::optional<uint64_t> length;
  uint64_t received = 0;
  bool stopped_by_caller = false;
};

// The easy handle of one step: the kept one, reset, or a new one. Null when
// curl has none to give.
CURL* step_handle(HttpConnection::State* kept) {
  if (!kept) return curl_easy_init();
  if (!kept->multi) {
    kept->multi = curl_multi_init();
    if (!kept->multi) return nullptr;
    curl_multi_setopt(kept->multi, CURLMOPT_MAXCONNECTS, 4L);  // a few hosts at most
  }
  if (kept->easy) {
    curl_easy_reset(kept->easy);
  } else {
    kept->easy = curl_easy_init();
  }
  return kept->easy;
}

// The whole call: every redirect step, each on a new connection unless the
// call has a kept one.
Outcome exchange(const std::string& url, const std::string* post_body, const std::vector<std::string>& header_lines,
                 Exchange& x, HttpConnection* connection) {
  global_init_once();
  Outcome out;
  const ConnectionLease lease(connection);
  HttpConnection::State* kept = lease.get();
  Headers headers;
  for (const auto& h : header_lines) headers.add(h);
  headers.add("Expect:");
  headers.add("Connection: Keep-Alive");  // as WinHTTP sends it; closed after the call unless kept
  std::string next = url;
  bool post = post_body != nullptr;
  for (;;) {
    CrackedUrl c = crack_url(next);
    if (!c.ok) return out;
    x.url = curl_url_of(c);
    x.https = c.https;
    x.post = post;
    x.new_answer();
    x.stopped_by_caller = false;
    CURL* e = step_handle(kept);
    if (!e) return out;
    curl_easy_setopt(e, CURLOPT_URL, x.url.c_str());
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Trust is taken as OpenSSL programs take it here: a bundle named by
    // SSL_CERT_FILE is used instead of the system's file.
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(e, CURLOPT_CAINFO, ca);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, kept ? 0L : 1L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket_cloexec);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 262144L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
    if (post) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, post_body->data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
    }
    out.end = perform(e, x, kept ? kept->multi : nullptr);
    if (!kept) curl_easy_cleanup(e);
    out.stopped_by_caller = x.stopped_by_caller;
    if (out.end == End::cancelled) return out;
    if (!x.next_url.empty()) {
      ++x.redirects;
      next = x.next_url;
      // 301, 302 and 303 turn a POST into a GET without a body; 307 and 308
      // send it again with its body.
      if (post && x.status != 307 && x.status != 308) post = false;
      continue;
    }
    out.answered = x.handed;
    out.status = x.status;
    out.length = x.length;
    out.received = x.received;
    if (out.end == End::complete && out.length && out.received < *out.length) out.end = End::failed;
    return out;
  }
}

}  // namespace

HttpResult http_detail::buffered_request(const std::string& url, const std::string* post_body,
                                         const std::string& token,
                                         const HttpOptions& options, const std::function<void(const char*, size_t)>& sink,
                                         const std::function<void(uint64_t)>& room) {
  const auto start = Clock::now();
  uint64_t stored = 0;
  HttpResult r;
  const char* failure = post_body ? "HTTP POST failed" : "HTTP request failed";
  if (!crack_url(url).ok) {
    r.error = "Invalid URL";
    return r;
  }
  if (!header_value_safe(token)) {
    r.error = failure;
    return r;
  }
  if (cancel_raised(options)) {
    r.error = "Cancelled";
    return r;
  }
  std::vector<std::string> lines;
  if (post_body) {
    lines = {"Content-Type: application/json", "Accept: application/json"};
  } else {
    lines = {"Accept: application/json, */*"};
  }
  if (!token.empty()) lines.push_back("Authorization: Bearer " + token);
  const uint64_t cap = options.max_body_bytes;
  Exchange x;
  x.options = &options;
  x.deadline = deadline_of(options, start);
  x.on_headers = [cap, &room](long status, std::optional<uint64_t> length) {
    if (cap != 0 && length && *length > cap) return false;
    if (length && status >= 200 && status <= 299) room(*length);
    return true;
  };
  x.on_data = [&](const char* data, size_t n) {
    if (cap != 0 && stored + n > cap) return false;
    stored += n;
    sink(data, n);
    return true;
  };
  Outcome o = exchange(url, post_body, lines, x, options.connection);
  if (o.end == End::cancelled) {
    r.error = "Cancelled";
    return r;
  }
  // The status is known from the headers: an answer outside 2xx reports its
  // status even when its body never came whole.
  const bool status_ok = o.status >= 200 && o.status <= 299;
  if (!o.answered || o.stopped_by_caller || (status_ok && o.end != End::complete)) {
    r.error = failure;
    return r;
  }
  r.status = static_cast<int32_t>(o.status);
  r.elapsed_ms = ms_since(start);
  r.ok = status_ok;
  if (!r.ok) r.error = "HTTP " + std::to_string(r.status);
  return r;
}

bool http_download_file(const std::string& url, const std::filesystem::path& dest, DownloadProgress progress,
                        const std::atomic<bool>& cancel, std::string* error_out, int timeout_ms,
                        const DownloadCheck& accept, uint64_t max_bytes, HttpConnection* connection) {
  auto fail = [&](const std::string& text) {
    if (error_out) *error_out = text;
    return false;
  };
  if (!crack_url(url).ok) return fail("Invalid URL");
  if (cancel.load()) return fail("Cancelled");
  HttpOptions options;
  options.timeout_ms = timeout_ms;
  options.cancel = &cancel;
  std::filesystem::path part = dest;
  part += ".part";
  FILE* file = nullptr;
  bool open_failed = false, write_failed = false, too_large = false;
  long bad_status = 0;
  uint64_t announced = 0, written = 0;
  uint64_t written_back = 0;  // bytes below this are on their way to the disk
  Exchange x;
  x.options = &options;
  x.on_headers = [&](long status, std::optional<uint64_t> length) {
    if (status < 200 || status > 299) {
      bad_status = status;  // known from the headers: the body is not waited for
      return false;
    }
    if (max_bytes != 0 && length && *length > max_bytes) {
      too_large = true;
      return false;
    }
    announced = length.value_or(0);
    file = create_fresh_file(part);  // close-on-exec, never through a link
    open_failed = file == nullptr;
    return file != nullptr;
  };
  x.on_data = [&](const char* data, size_t n) {
    if (max_bytes != 0 && written + n > max_bytes) {
      too_large = true;
      return false;
    }
    if (std::fwrite(data, 1, n, file) != n) {
      write_failed = true;
      return false;
    }
    written += n;
    // Sent on to the disk in steps while the file arrives, so that the
    // flush before its rename waits for little.
    if (written - written_back >= 8 * kMiB && std::fflush(file) == 0) {
      start_write_back(file, written_back, written);
      written_back = written;
    }
    if (progress) progress(n, announced);
    return true;
  };
  // The download sends no Accept header at all.
  Outcome o = exchange(url, nullptr, {"Accept:"}, x, connection);
  auto discard = [&] {
    if (file) std::fclose(file);
    file = nullptr;
    std::error_code ec;
    std::filesystem::remove(part, ec);
  };
  if (o.end == End::cancelled) {
    discard();
    return fail("Cancelled");
  }
  if (bad_status != 0) return fail("HTTP " + std::to_string(bad_status));
  if (open_failed) return fail("Cannot open file for writing");
  if (write_failed) {
    discard();
    return fail("Cannot write file");
  }
  if (too_large || o.end != End::complete || !o.answered || !file) {
    // Includes a body shorter than its Content-Length and a read failure in
    // mid-body: the partial file never replaces `dest`.
    discard();
    return fail("Send/Receive failed");
  }
  const bool flushed = std::fflush(file) == 0;
  if (flushed) start_write_back(file, written_back, written);
  const bool closed = std::fclose(file) == 0;
  file = nullptr;
  if (!flushed || !closed) {
    discard();
    return fail("Cannot write file");
  }
  if (accept && !accept(part)) {
    discard();
    return fail("Rejected");
  }
  return move_into_place(part, dest);
}

bool http_get_range(const std::string& url, uint64_t offset, uint64_t length, const HttpSink& sink,
                    const HttpOptions& options, std::string* error_out) {
  auto fail = [&](const std::string& text) {
    if (error_out) *error_out = text;
    return false;
  };
  if (const char* refusal = range_request_refusal(url, offset, length, options)) return fail(refusal);
  long bad_status = 0;
  bool other_range = false;
  uint64_t got = 0;
  Exchange x;
  x.options = &options;
  x.deadline = deadline_of(options, Clock::now());
  x.on_headers = [&](long status, std::optional<uint64_t> announced) {
    if (status != 206) {
      bad_status = status;  // 200 is a server that ignores ranges: the whole file would follow
      return false;
    }
    other_range = !content_range_is(x.content_range, offset, length) || (announced && *announced != length);
    return !other_range;
  };
  x.on_data = [&](const char* data, size_t n) {
    if (n > length - got || !sink(data, n)) return false;
    got += n;
    return true;
  };
  const std::string range = "Range: bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
  Outcome o = exchange(url, nullptr, {"Accept:", range}, x, options.connection);
  if (o.end == End::cancelled) return fail("Cancelled");
  if (bad_status != 0) return fail("HTTP " + std::to_string(bad_status));
  if (other_range || o.end != End::complete || !o.answered || got != length) return fail("Send/Receive failed");
  return true;
}

HttpStreamResult http_get_stream(const std::string& url, const HttpStreamRequest& request,
                                 const std::function<bool(const HttpAnswerHead&)>& on_head, const HttpSink& sink,
                                 const HttpOptions& options) {
  HttpStreamResult r;
  std::vector<std::string> lines{"Accept:"};
  if (!crack_url(url).ok) {
    r.error = "Invalid URL";
    return r;
  }
  if (!stream_request_lines(request, lines)) {
    r.error = "Send/Receive failed";
    return r;
  }
  if (cancel_raised(options)) {
    r.end = HttpStreamResult::cancelled;
    r.error = "Cancelled";
    return r;
  }
  Exchange x;
  x.options = &options;
  x.deadline = deadline_of(options, Clock::now());
  x.on_headers = [&](long status, std::optional<uint64_t> length) {
    return on_head(answer_head(static_cast<int32_t>(status), length, x.content_range, x.etag, x.last_modified));
  };
  x.on_data = [&](const char* data, size_t n) { return sink(data, n); };
  const Outcome o = exchange(url, nullptr, lines, x, options.connection);
  r.answered = o.answered;
  if (o.end == End::cancelled) {
    r.end = HttpStreamResult::cancelled;
    r.error = "Cancelled";
  } else if (o.stopped_by_caller) {
    r.end = HttpStreamResult::stopped;
  } else if (o.end == End::complete && o.answered) {
    r.end = HttpStreamResult::complete;
  } else {
    r.error = "Send/Receive failed";
  }
  return r;
}

}  // namespace varnholt
