#pragma once
// Rules both platform layers share, so that they send and accept the same
// things: header values, the Content-Length, the redirect policy, the failure
// texts and the final move of a download into place.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"

namespace varnholt::http_detail {

constexpr const char* kUserAgent = "VarnholtLauncher/1.0";
constexpr int kMaxRedirects = 10;

// No CR, LF or NUL: such a value would end the header line early.
bool header_value_safe(std::string_view value);

// A Content-Length value: decimal digits only (surrounding blanks allowed),
// below 2^63. False for anything else, an overflow included.
bool parse_content_length(std::string_view text, uint64_t& out);

// A Content-Range value "bytes FIRST-LAST/TOTAL" (TOTAL possibly "*"), with
// FIRST <= LAST < TOTAL; false for anything else.
struct ContentRange {
  uint64_t first = 0, last = 0;
  std::optional<uint64_t> total;
};
bool parse_content_range(std::string_view value, ContentRange& out);

// True when a Content-Range value names exactly the `length` bytes from
// `offset`, within the total.
bool content_range_is(std::string_view value, uint64_t offset, uint64_t length);

// The head handed to a streamed GET's caller, from the answer's header texts.
HttpAnswerHead answer_head(int32_t status, std::optional<uint64_t> length, std::string_view content_range,
                           std::string etag, std::string last_modified);

// The extra request header lines of a streamed GET ("Range", "If-Range"),
// without line ends; false when the validator could not be sent safely.
bool stream_request_lines(const HttpStreamRequest& request, std::vector<std::string>& lines);

// Statuses whose answer never carries a body, whatever their headers say.
bool status_has_no_body(long status);
bool status_is_redirect(long status);

// A redirect is followed to http or https, never from https down to http.
bool redirect_allowed(bool from_https, std::string_view target_url);

// The absolute URL a Location value leads to from `from` (absolute, or
// relative to its host or path); "" when that step is not taken: an empty
// value, another scheme, https down to http, or a URL that does not split.
// Both layers follow redirects themselves with this rule.
std::string redirect_target(const CrackedUrl& from, std::string_view location);

// Renames the ".part" file over `dest`; when that fails and `dest` is a file
// (never a folder), deletes it and renames once more.
bool move_into_place(const std::filesystem::path& part, const std::filesystem::path& dest);

double ms_since(std::chrono::steady_clock::time_point start);

// Whole-call deadline of `options` (time_point::max() when unbounded).
std::chrono::steady_clock::time_point deadline_of(const HttpOptions& options,
                                                  std::chrono::steady_clock::time_point start);

// The kept state of a call's connection for the length of the call; null
// when the call has none or another call holds it (the call then uses a
// connection of its own).
class ConnectionLease {
 public:
  explicit ConnectionLease(HttpConnection* c) : connection_(c), state_(c ? c->acquire() : nullptr) {}
  ~ConnectionLease() {
    if (state_) connection_->release();
  }
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;
  HttpConnection::State* get() const { return state_; }

 private:
  HttpConnection* connection_;
  HttpConnection::State* state_;
};

inline bool raised(const std::atomic<bool>* flag) { return flag && flag->load(); }
inline bool cancel_raised(const HttpOptions& o) { return raised(o.cancel) || raised(o.stop); }

// The per-platform request under every in-memory answer: a GET (or, with
// `post_body`, a POST of JSON) whose body bytes go to `sink` as they arrive,
// never more than `options.max_body_bytes` of them. `room` is told a 2xx
// answer's declared length once it is known to be within the cap. The result
// carries the status and the failure text, never the body.
HttpResult buffered_request(const std::string& url, const std::string* post_body, const std::string& token,
                            const HttpOptions& options, const std::function<void(const char*, size_t)>& sink,
                            const std::function<void(uint64_t)>& room);

// Why a range request cannot be sent ("Invalid range", "Invalid URL",
// "Cancelled"), checked in that order before anything goes out; nullptr when
// it can.
const char* range_request_refusal(const std::string& url, uint64_t offset, uint64_t length,
                                  const HttpOptions& options);

}  // namespace varnholt::http_detail
