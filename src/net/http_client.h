#pragma once
// Blocking HTTP requests and streamed downloads. Every call sets up its own
// connection and closes everything before it returns; nothing is shared, so
// calls may run on any number of threads at once.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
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
  std::string host;
  uint16_t port = 0;
  std::string path;  // path followed by query (and fragment); "/" when both are empty
};

// Splits an http or https URL. Rejected: other schemes, a host of 256 or more
// characters, a path of 2048 or more, extra information (query and fragment)
// of 1024 or more, and anything the URL parser does not accept.
CrackedUrl crack_url(const std::string& url);

HttpResult http_get_string(const std::string& url, const std::string& token, int timeout_ms);
HttpResult http_post_json(const std::string& url, const std::string& json_body, const std::string& token,
                          int timeout_ms);
// True only for a 2xx answer with a non-empty body, which then replaces `out`.
bool http_get_bytes(const std::string& url, std::vector<uint8_t>& out, int timeout_ms);

// Per-chunk byte count and the Content-Length (0 when unknown).
using DownloadProgress = std::function<void(uint64_t, uint64_t)>;

// Looks at a complete ".part" file before it replaces the destination; false
// rejects it (for example a digest that differs from the expected one).
using DownloadCheck = std::function<bool(const std::filesystem::path& part)>;

// Streams a GET into dest + ".part" and renames it over `dest` when the body
// is complete and `accept` (when given) takes the ".part". A cancelled, broken,
// short or rejected transfer removes the ".part" file and leaves `dest` as it
// was; a rejection reports "Rejected".
bool http_download_file(const std::string& url, const std::filesystem::path& dest, DownloadProgress progress,
                        const std::atomic<bool>& cancel, std::string* error_out, int timeout_ms,
                        const DownloadCheck& accept = {});

}  // namespace varnholt
