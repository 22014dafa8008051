#pragma once
// Blocking HTTP requests and streamed downloads. A call without an
// HttpConnection sets up its own connection and closes everything before it
// returns; nothing is shared, so calls may run on any number of threads at
// once. A call given an HttpConnection keeps its connection open in it for
// the next call of the same thread.
//
// Both platform layers send the same bytes: the request line is the split
// path (escaped, without credentials or fragment), HTTP/1.1 only, the same
// headers, the same redirect rules (no https to http step for any method),
// the same body-completeness and failure rules.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnholt {

struct HttpResult {
  bool ok = false;          // a response was read and its status is 200..299
  int32_t status = 0;       // 0 when no response arrived
  std::string body;         // kept also for other statuses
  std::string error;        // short English failure text; empty on success
  double elapsed_ms = 0.0;  // call start to body read; 0 when no response
};

// A URL split into the parts a request needs.
struct CrackedUrl {
  bool ok = false;
  bool https = false;
  std::string host;  // without the brackets of an IPv6 literal
  uint16_t port = 0;
  // The request target as sent: path followed by the query, "/" when the path
  // is empty. Bytes below 0x21, 0x7F and above are percent-escaped; the
  // fragment is never sent; dot segments and the query stay as written.
  std::string path;
};

// Splits an http or https URL. Rejected: other schemes, text that is not
// UTF-8, a host of 256 or more characters, a path of 2048 or more, extra
// information (query and fragment) of 1024 or more (counted in UTF-16 units,
// as the Windows layer's buffers are), a bad port, and a host holding
// anything but host characters. Credentials before "@" are dropped, never sent.
CrackedUrl crack_url(const std::string& url);

// A connection kept between the calls of one thread (a download worker), so
// that files from the same host do not each pay for a new TCP and TLS
// handshake. It keeps a libcurl handle on Linux and a WinHTTP session with a
// connection per host, port and scheme on Windows. A kept connection the
// server has closed is replaced by a fresh one without the caller noticing;
// an answer cut short, refused or cancelled closes it. Calls send exactly the
// bytes they send without it.
//
// Meant for one thread at a time: a call that finds it held by another call
// uses a connection of its own, as a call without one does. Destroy it only
// once no call uses it.
class HttpConnection {
 public:
  HttpConnection();
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // For the HTTP layer: the kept state for the length of one call, or null
  // while another call holds it. Each successful acquire is paired with one
  // release.
  struct State;
  State* acquire();
  void release();

 private:
  std::unique_ptr<State> state_;
  std::atomic<bool> busy_{false};
};

// Size limits for in-memory answers, chosen per caller.
constexpr uint64_t kKiB = 1024, kMiB = 1024 * 1024;

struct HttpOptions {
  int timeout_ms = 10000;  // each phase: name resolution, connect, send, every receive
  int deadline_ms = 0;     // the whole call, redirects included; 0 = no bound
  uint64_t max_body_bytes = 4 * kMiB;  // a longer answer fails with the call's failure text
  // When either flag reads true the call ends with "Cancelled" (checked about
  // every 20 ms on Linux; on Windows the request handle is closed).
  const std::atomic<bool>* cancel = nullptr;
  const std::atomic<bool>* stop = nullptr;
  HttpConnection* connection = nullptr;  // kept between calls when given
  // False: a redirect is not followed and the call fails as on a refused
  // target (a neighbour on the local network cannot send the launcher to
  // another host).
  bool follow_redirects = true;
};

// A token (or any header value) holding CR, LF or NUL is refused before any
// request, with the call's failure text.
HttpResult http_get_string(const std::string& url, const std::string& token, const HttpOptions& options);
HttpResult http_post_json(const std::string& url, const std::string& json_body, const std::string& token,
                          const HttpOptions& options);
// True only for a 2xx answer with a non-empty body, which then replaces `out`.
bool http_get_bytes(const std::string& url, std::vector<uint8_t>& out, const HttpOptions& options);

// The same with the default limits and no cancel flag.
HttpResult http_get_string(const std::string& url, const std::string& token, int timeout_ms);
HttpResult http_post_json(const std::string& url, const std::string& json_body, const std::string& token,
                          int timeout_ms);
bool http_get_bytes(const std::string& url, std::vector<uint8_t>& out, int timeout_ms);

// Receives the bytes of an answer in order; false ends the transfer.
using HttpSink = std::function<bool(const char* data, size_t n)>;

// Fetches bytes [offset, offset + length) of `url` with a Range request and
// hands them to `sink` in order. True only for a 206 answer whose
// Content-Range is exactly that range and whose body came whole. Any other
// answer fails: a server that ignores ranges (200 with the whole file) ends at
// its headers, and no byte past `length` reaches the sink.
bool http_get_range(const std::string& url, uint64_t offset, uint64_t length, const HttpSink& sink,
                    const HttpOptions& options, std::string* error_out);

// The headers of an answer that a resumed transfer decides on.
struct HttpAnswerHead {
  int32_t status = 0;
  std::optional<uint64_t> length;       // Content-Length; none when absent or chunked
  std::optional<uint64_t> range_first;  // first byte of a well-formed Content-Range
  std::string etag;                     // as sent, quotes and any W/ included
  std::string last_modified;
};

// A GET whose answer is streamed: `range_from` > 0 asks for the rest of the
// file from that byte ("Range: bytes=N-"), with "If-Range" when `if_range` is
// not empty.
struct HttpStreamRequest {
  uint64_t range_from = 0;
  std::string if_range;
};

struct HttpStreamResult {
  enum End { complete, broken, cancelled, stopped } end = broken;
  bool answered = false;  // the final answer's head reached `on_head`
  std::string error;      // "Invalid URL", "Connect failed", "Send/Receive failed", "Cancelled"
};

// Sends the GET, hands the head of the final answer (redirects followed as
// for every call), whatever its status, to `on_head`, and then its body to
// `sink` in order. Either returning false ends the transfer (`stopped`). A
// body shorter than its Content-Length, a time-out or a lost connection is
// `broken`; a raised cancel or stop flag of `options` is `cancelled`. No
// Accept header is sent, as for downloads.
HttpStreamResult http_get_stream(const std::string& url, const HttpStreamRequest& request,
                                 const std::function<bool(const HttpAnswerHead&)>& on_head, const HttpSink& sink,
                                 const HttpOptions& options);

// Per-chunk byte count and the Content-Length (0 when unknown).
using DownloadProgress = std::function<void(uint64_t, uint64_t)>;

// Looks at a complete ".part" file before it replaces the destination; false
// rejects it (for example a digest that differs from the expected one).
using DownloadCheck = std::function<bool(const std::filesystem::path& part)>;

// Streams a GET into dest + ".part" and renames it over `dest` when the body
// is complete and `accept` (when given) takes the ".part". A cancelled,
// broken, short or rejected transfer removes the ".part" file and leaves
// `dest` as it was; a rejection reports "Rejected". `max_bytes` (0 = no bound) caps what is
// written: a longer or longer-announced body fails with "Send/Receive failed".
// `cancel` ends the transfer within about 20 ms on Linux, and as soon as
// WinHTTP returns from the closed request on Windows. `connection`, when
// given, carries the connection over from and to the caller's other calls.
bool http_download_file(const std::string& url, const std::filesystem::path& dest, DownloadProgress progress,
                        const std::atomic<bool>& cancel, std::string* error_out, int timeout_ms,
                        const DownloadCheck& accept = {}, uint64_t max_bytes = 0,
                        HttpConnection* connection = nullptr);

}  // namespace varnholt
