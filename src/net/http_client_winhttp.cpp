// HTTP over WinHTTP: synchronous sessions with the system proxy. Without an
// HttpConnection a call opens its own session, connection and request and
// closes them all before returning; with one, the session (which holds
// WinHTTP's pool of open connections) and a connection handle per host, port
// and scheme stay in it, and only the request is the call's own.
//
// The URL is split and escaped by the shared code (the same on both
// platforms) and handed over with WinHTTP's own escaping off, so both builds
// send the same request line. A cancel flag or the whole-call deadline is
// watched by a second thread, which closes the request handle: that ends the
// blocking WinHTTP call in progress.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "net/http_common.h"
#include "platform/files.h"
#include "platform/text.h"

namespace varnholt {

using namespace http_detail;

struct HttpConnection::State {
  struct Target {
    std::wstring host;
    INTERNET_PORT port = 0;
    bool https = false;
    HINTERNET connect = nullptr;
  };
  HINTERNET session = nullptr;
  std::vector<Target> targets;
  ~State() {
    for (const Target& t : targets) WinHttpCloseHandle(t.connect);
    if (session) WinHttpCloseHandle(session);
  }
};

HttpConnection::HttpConnection() : state_(std::make_unique<State>()) {}
HttpConnection::~HttpConnection() = default;

namespace {

using Clock = std::chrono::steady_clock;

// Closes whatever was opened, request first, then connection, then session;
// a kept session and connection stay open for the next call. The request
// handle may also be closed early by the watchdog.
struct Handles {
  explicit Handles(HttpConnection::State* kept_state = nullptr) : kept(kept_state) {}
  HttpConnection::State* kept;
  HINTERNET session = nullptr, connect = nullptr;
  std::mutex mutex;
  HINTERNET request_handle = nullptr;

  HINTERNET request() {
    std::lock_guard<std::mutex> lock(mutex);
    return request_handle;
  }
  void close_request() {
    std::lock_guard<std::mutex> lock(mutex);
    if (request_handle) WinHttpCloseHandle(request_handle);
    request_handle = nullptr;
  }
  void close_all() {
    close_request();
    if (!kept && connect) WinHttpCloseHandle(connect);
    if (!kept && session) WinHttpCloseHandle(session);
    connect = session = nullptr;
  }
  ~Handles() { close_all(); }
};

// Watches the cancel flags and the deadline while a call blocks.
class Watchdog {
 public:
  Watchdog(Handles& h, const HttpOptions& o, Clock::time_point deadline) : handles_(h), options_(o) {
    if (!o.cancel && !o.stop && deadline == Clock::time_point::max()) return;
    thread_ = std::thread([this, deadline] {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!done_) {
        if (cancel_raised(options_) || Clock::now() >= deadline) {
          cancelled_ = cancel_raised(options_);
          fired_ = true;
          lock.unlock();
          handles_.close_request();
          return;
        }
        cv_.wait_for(lock, std::chrono::milliseconds(20));
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool cancelled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_ || cancel_raised(options_);
  }
  bool fired() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
  }

 private:
  Handles& handles_;
  const HttpOptions& options_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false, fired_ = false, cancelled_ = false;
  std::thread thread_;
};

struct WideTarget {
  bool ok = false;
  bool https = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;
};

WideTarget target_of(const CrackedUrl& c) {
  WideTarget t;
  if (!c.ok) return t;
  t.ok = true;
  t.https = c.https;
  t.host = to_wide(c.host);
  t.port = c.port;
  t.path = to_wide(c.path);  // already escaped: plain ASCII
  return t;
}

HINTERNET open_session() {
  return WinHttpOpen(to_wide(kUserAgent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                     WINHTTP_NO_PROXY_BYPASS, 0);
}

// The kept connection handle to the target, made on first use.
HINTERNET kept_connect(HttpConnection::State& kept, const WideTarget& t) {
  for (const auto& k : kept.targets) {
    if (k.host == t.host && k.port == t.port && k.https == t.https) return k.connect;
  }
  HINTERNET c = WinHttpConnect(kept.session, t.host.c_str(), t.port, 0);
  if (c) kept.targets.push_back({t.host, t.port, t.https, c});
  return c;
}

bool open_request(Handles& h, const WideTarget& t, const wchar_t* verb, int timeout_ms, const char** failure) {
  if (h.kept && !h.kept->session) h.kept->session = open_session();
  h.session = h.kept ? h.kept->session : open_session();
  if (!h.session) {
    *failure = "WinHttpOpen failed";
    return false;
  }
  // Set on every call: a kept session takes each call's own time-outs.
  WinHttpSetTimeouts(h.session, timeout_ms, timeout_ms, timeout_ms, timeout_ms);
  // Redirects are followed by send_request, with the rule the Linux layer uses.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(h.session, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
  h.connect = h.kept ? kept_connect(*h.kept, t) : WinHttpConnect(h.session, t.host.c_str(), t.port, 0);
  if (!h.connect) {
    *failure = nullptr;  // the caller's connect text
    return false;
  }
  const DWORD flags = (t.https ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                      WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  HINTERNET req = WinHttpOpenRequest(h.connect, verb, t.path.c_str(), L"HTTP/1.1", WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (!req) {
    *failure = "OpenRequest failed";
    return false;
  }
  std::lock_guard<std::mutex> lock(h.mutex);
  h.request_handle = req;
  return true;
}

int32_t query_status(HINTERNET request) {
  DWORD status = 0, size = sizeof(status);
  WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                      &status, &size, WINHTTP_NO_HEADER_INDEX);
  return static_cast<int32_t>(status);
}

// A header of the answer as text; "" when absent or unreasonably long.
std::string query_text_header(HINTERNET request, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0 || size > 65536) return {};
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  text.resize(size / sizeof(wchar_t));
  return to_utf8(text);
}

std::string query_location(HINTERNET request) { return query_text_header(request, WINHTTP_QUERY_LOCATION); }

// The announced length of the answer: nullopt when absent or chunked; false
// when the header is there but not a usable number.
bool query_content_length(HINTERNET request, int32_t status, std::optional<uint64_t>& length) {
  length.reset();
  if (status_has_no_body(status)) {
    length = 0;
    return true;
  }
  wchar_t text[64] = {};
  DWORD size = sizeof(text);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    // Absent, or longer than any number we accept.
    return GetLastError() != ERROR_INSUFFICIENT_BUFFER;
  }
  uint64_t v = 0;
  if (!parse_content_length(to_utf8(std::wstring(text, size / sizeof(wchar_t))), v)) return false;
  length = v;
  return true;
}

// What one exchange came to.
struct Answer {
  enum { failed, cancelled, answered } end = failed;
  const char* failure = nullptr;  // for `failed`: a text of its own, else the caller's
  int32_t status = 0;
  std::optional<uint64_t> length;
};

// Opens, sends and receives the headers, following redirects with the shared
// rule. `handles` keeps the final request open for the body.
Answer send_request(Handles& h, Watchdog& dog, CrackedUrl current, const std::string* post_body,
                    const std::wstring& headers, int timeout_ms, const char* connect_failure,
                    bool follow_redirects = true) {
  Answer a;
  bool sent_again = false;
  for (int redirects = 0;;) {
    h.close_all();
    if (dog.fired()) {
      if (dog.cancelled()) a.end = Answer::cancelled;
      return a;
    }
    const WideTarget t = target_of(current);
    const char* failure = nullptr;
    if (!open_request(h, t, post_body ? L"POST" : L"GET", timeout_ms, &failure)) {
      a.failure = failure ? failure : connect_failure;
      return a;
    }
    if (!headers.empty()) {
      WinHttpAddRequestHeaders(h.request(), headers.c_str(), static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD);
    }
    LPVOID data = WINHTTP_NO_REQUEST_DATA;
    DWORD len = 0;
    if (post_body && !post_body->empty()) {
      data = const_cast<char*>(post_body->data());
      len = static_cast<DWORD>(post_body->size());
    }
    if (!WinHttpSendRequest(h.request(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, len, len, 0) ||
        !WinHttpReceiveResponse(h.request(), nullptr)) {
      const DWORD why = GetLastError();
      if (dog.cancelled()) {
        a.end = Answer::cancelled;
        return a;
      }
      // A kept connection that the server closed while it waited in the
      // pool ends before any answer: a GET is sent once more, and gets a
      // fresh connection, as the Linux layer's library does.
      if (h.kept && !post_body && !sent_again &&
          (why == ERROR_WINHTTP_INVALID_SERVER_RESPONSE || why == ERROR_WINHTTP_CONNECTION_ERROR)) {
        sent_again = true;
        continue;
      }
      return a;
    }
    if (!h.kept) {
      // A call without a kept connection ends its connection with it. Set
      // only once the request is sent, so that it still asks for Keep-Alive
      // as every request does: the bytes sent are the same either way. Some
      // WinHTTP builds would otherwise hold the connection in one pool for
      // the whole process, past the closed session.
      DWORD feature = WINHTTP_DISABLE_KEEP_ALIVE;
      WinHttpSetOption(h.request(), WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof(feature));
    }
    a.status = query_status(h.request());
    if (status_is_redirect(a.status)) {
      const std::string location = query_location(h.request());
      if (!location.empty()) {
        const std::string target = follow_redirects ? redirect_target(current, location) : std::string();
        if (!target.empty()) {
          if (redirects++ >= kMaxRedirects) return a;
          current = crack_url(target);
          // 301, 302 and 303 turn a POST into a GET without a body; 307 and
          // 308 send it again with its body.
          if (post_body && a.status != 307 && a.status != 308) post_body = nullptr;
          continue;
        }
        // A GET never lands on a refused target (https down to http, another
        // scheme); a POST ends at the redirect itself.
        if (!post_body) return a;
      }
    }
    if (!query_content_length(h.request(), a.status, a.length)) return a;
    a.end = Answer::answered;
    return a;
  }
}

}  // namespace

HttpResult http_detail::buffered_request(const std::string& url, const std::string* post_body,
                                         const std::string& token,
                                         const HttpOptions& options, const std::function<void(const char*, size_t)>& sink,
                                         const std::function<void(uint64_t)>& room) {
  const auto start = Clock::now();
  HttpResult r;
  const char* failure = post_body ? "HTTP POST failed" : "HTTP request failed";
  CrackedUrl c = crack_url(url);
  if (!c.ok) {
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
  std::wstring headers = post_body ? L"Content-Type: application/json\r\nAccept: application/json\r\n"
                                   : L"Accept: application/json, */*\r\n";
  if (!token.empty()) headers += L"Authorization: Bearer " + to_wide(token) + L"\r\n";
  const ConnectionLease lease(options.connection);
  Handles h(lease.get());
  Watchdog dog(h, options, deadline_of(options, start));
  Answer a = send_request(h, dog, c, post_body, headers, options.timeout_ms, "Connection failed",
                          options.follow_redirects);
  if (a.end == Answer::cancelled) {
    r.error = "Cancelled";
    return r;
  }
  if (a.end == Answer::failed) {
    r.error = a.failure ? a.failure : failure;
    return r;
  }
  const uint64_t cap = options.max_body_bytes;
  if (cap != 0 && a.length && *a.length > cap) {
    r.error = failure;
    return r;
  }
  if (a.length && a.status >= 200 && a.status <= 299) room(*a.length);
  std::string buffer(post_body ? 16384 : 32768, '\0');
  uint64_t received = 0;
  bool broken = false;
  while (!(a.length && received >= *a.length)) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(h.request(), &available)) {
      broken = true;
      break;
    }
    if (available == 0) break;
    if (buffer.size() < available) buffer.resize(available);
    DWORD read = 0;
    if (!WinHttpReadData(h.request(), buffer.data(), available, &read)) {
      broken = true;
      break;
    }
    if (read == 0) break;
    if (cap != 0 && received + read > cap) {
      r.error = failure;
      return r;
    }
    sink(buffer.data(), read);
    received += read;
  }
  if (dog.cancelled()) {
    r.error = "Cancelled";
    return r;
  }
  if (a.length && received < *a.length) broken = true;
  const bool status_ok = a.status >= 200 && a.status <= 299;
  // The status is known from the headers: an answer outside 2xx reports its
  // status even when its body never came whole.
  if (broken && status_ok) {
    r.error = failure;
    return r;
  }
  r.elapsed_ms = ms_since(start);
  r.status = a.status;
  r.ok = status_ok;
  if (!r.ok) r.error = "HTTP " + std::to_string(a.status);
  return r;
}

bool http_download_file(const std::string& url, const std::filesystem::path& dest, DownloadProgress progress,
                        const std::atomic<bool>& cancel, std::string* error_out, int timeout_ms,
                        const DownloadCheck& accept, uint64_t max_bytes, HttpConnection* connection) {
  auto fail = [&](const std::string& text) {
    if (error_out) *error_out = text;
    return false;
  };
  CrackedUrl c = crack_url(url);
  if (!c.ok) return fail("Invalid URL");
  if (cancel.load()) return fail("Cancelled");
  HttpOptions options;
  options.timeout_ms = timeout_ms;
  options.cancel = &cancel;
  const ConnectionLease lease(connection);
  Handles h(lease.get());
  Watchdog dog(h, options, Clock::time_point::max());
  Answer a = send_request(h, dog, c, nullptr, L"", timeout_ms, "Connect failed");
  if (a.end == Answer::cancelled) return fail("Cancelled");
  if (a.end == Answer::failed) return fail(a.failure ? a.failure : "Send/Receive failed");
  if (a.status < 200 || a.status > 299) return fail("HTTP " + std::to_string(a.status));
  if (max_bytes != 0 && a.length && *a.length > max_bytes) return fail("Send/Receive failed");
  const uint64_t content_length = a.length.value_or(0);
  std::filesystem::path part = dest;
  part += L".part";
  FILE* file = create_fresh_file(part);
  if (!file) return fail("Cannot open file for writing");
  auto discard = [&] {
    std::fclose(file);
    DeleteFileW(part.c_str());
  };
  std::string buffer(65536, '\0');
  uint64_t received = 0;
  while (!(a.length && received >= *a.length)) {
    if (cancel.load()) {
      discard();
      return fail("Cancelled");
    }
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(h.request(), &available)) {
      discard();
      return fail(dog.cancelled() ? "Cancelled" : "Send/Receive failed");
    }
    if (available == 0) break;
    if (buffer.size() < available) buffer.resize(available);
    DWORD read = 0;
    if (!WinHttpReadData(h.request(), buffer.data(), available, &read)) {
      discard();
      return fail(dog.cancelled() ? "Cancelled" : "Send/Receive failed");
    }
    if (read == 0) break;
    if (max_bytes != 0 && received + read > max_bytes) {
      discard();
      return fail("Send/Receive failed");
    }
    if (std::fwrite(buffer.data(), 1, read, file) != read) {
      discard();
      return fail("Cannot write file");
    }
    received += read;
    if (progress) progress(read, content_length);
  }
  if (cancel.load()) {
    discard();
    return fail("Cancelled");
  }
  if (a.length && received < *a.length) {
    // The body ended before its announced length: never let it replace dest.
    discard();
    return fail("Send/Receive failed");
  }
  const bool flushed = std::fflush(file) == 0;
  const bool closed = std::fclose(file) == 0;
  if (!flushed || !closed || (accept && !accept(part))) {
    DeleteFileW(part.c_str());
    return fail(flushed && closed ? "Rejected" : "Cannot write file");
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
  CrackedUrl c = crack_url(url);
  const ConnectionLease lease(options.connection);
  Handles h(lease.get());
  Watchdog dog(h, options, deadline_of(options, Clock::now()));
  const std::wstring headers =
      L"Range: bytes=" + std::to_wstring(offset) + L"-" + std::to_wstring(offset + length - 1) + L"\r\n";
  Answer a = send_request(h, dog, c, nullptr, headers, options.timeout_ms, "Connect failed",
                          options.follow_redirects);
  if (a.end == Answer::cancelled) return fail("Cancelled");
  if (a.end == Answer::failed) return fail(a.failure ? a.failure : "Send/Receive failed");
  // 200 is a server that ignores ranges: the whole file would follow.
  if (a.status != 206) return fail("HTTP " + std::to_string(a.status));
  if (!content_range_is(query_text_header(h.request(), WINHTTP_QUERY_CONTENT_RANGE), offset, length) ||
      (a.length && *a.length != length))
    return fail("Send/Receive failed");
  std::string buffer(65536, '\0');
  uint64_t got = 0;
  while (got < length) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(h.request(), &available)) break;
    if (available == 0) break;
    if (buffer.size() < available) buffer.resize(available);
    DWORD read = 0;
    if (!WinHttpReadData(h.request(), buffer.data(), available, &read) || read == 0) break;
    if (read > length - got || !sink(buffer.data(), read)) return fail("Send/Receive failed");
    got += read;
  }
  if (dog.cancelled()) return fail("Cancelled");
  return got == length ? true : fail("Send/Receive failed");
}

HttpStreamResult http_get_stream(const std::string& url, const HttpStreamRequest& request,
                                 const std::function<bool(const HttpAnswerHead&)>& on_head, const HttpSink& sink,
                                 const HttpOptions& options) {
  HttpStreamResult r;
  auto cancelled = [&r] {
    r.end = HttpStreamResult::cancelled;
    r.error = "Cancelled";
    return r;
  };
  CrackedUrl c = crack_url(url);
  std::vector<std::string> lines;
  if (!c.ok) {
    r.error = "Invalid URL";
    return r;
  }
  if (!stream_request_lines(request, lines)) {
    r.error = "Send/Receive failed";
    return r;
  }
  if (cancel_raised(options)) return cancelled();
  std::wstring headers;
  for (const std::string& line : lines) headers += to_wide(line) + L"\r\n";
  const ConnectionLease lease(options.connection);
  Handles h(lease.get());
  Watchdog dog(h, options, deadline_of(options, Clock::now()));
  Answer a = send_request(h, dog, c, nullptr, headers, options.timeout_ms, "Connect failed",
                          options.follow_redirects);
  if (a.end == Answer::cancelled) return cancelled();
  if (a.end == Answer::failed) {
    r.error = a.failure ? a.failure : "Send/Receive failed";
    return r;
  }
  r.answered = true;
  const HttpAnswerHead head =
      answer_head(a.status, a.length, query_text_header(h.request(), WINHTTP_QUERY_CONTENT_RANGE),
                  query_text_header(h.request(), WINHTTP_QUERY_ETAG),
                  query_text_header(h.request(), WINHTTP_QUERY_LAST_MODIFIED));
  if (!on_head(head)) {
    r.end = HttpStreamResult::stopped;
    return r;
  }
  std::string buffer(65536, '\0');
  uint64_t received = 0;
  while (!(a.length && received >= *a.length)) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(h.request(), &available)) break;
    if (available == 0) {
      if (!a.length) r.end = HttpStreamResult::complete;  // a body without a length ends with its connection
      break;
    }
    if (buffer.size() < available) buffer.resize(available);
    DWORD read = 0;
    if (!WinHttpReadData(h.request(), buffer.data(), available, &read) || read == 0) break;
    if (!sink(buffer.data(), read)) {
      r.end = dog.cancelled() ? HttpStreamResult::cancelled : HttpStreamResult::stopped;
      return r;
    }
    received += read;
  }
  if (dog.cancelled()) return cancelled();
  if (a.length && received == *a.length) r.end = HttpStreamResult::complete;
  if (r.end != HttpStreamResult::complete) r.error = "Send/Receive failed";
  return r;
}

}  // namespace varnholt
