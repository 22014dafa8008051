// Shared by the WinHTTP and the libcurl layer: the rules both follow, and the
// in-memory requests (text and bytes) over each layer's buffered_request.
#include "net/http_common.h"

#include <algorithm>
#include <system_error>

#include "net/answer_body.h"
#include "net/idn.h"
#include "platform/files.h"

namespace varnholt {

namespace {

// Length in UTF-16 units of valid UTF-8 text; false when the text is not UTF-8.
bool utf16_length(std::string_view s, size_t& units) {
  // units is only meaningful when this returns true; a failure midway leaves a partial count.
  // Empty text is valid and gives 0.
  units = 0;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      n = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, which also keeps the loop below
    // from reading past the end.
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits. For C3 A9 the lead gives 3, and (3 << 6) | 0x29 is
      // 0xE9, one UTF-16 unit.
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms (C0 80 decodes to 0, below the two-byte minimum 0x80), values past
    // the Unicode range, and surrogate halves, which are not characters on their own.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // Code points from 0x10000 up take a surrogate pair, so a four-byte sequence counts as two
    // units.
    units += cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  return true;
}

// Applied to names after conversion to ASCII, so bytes from 0x80 up are refused here, as are "%",
// spaces and brackets.
bool host_char(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~").find(ch) != std::string_view::npos;
}

// Bytes a request line cannot carry raw are sent as %XX, as WinHTTP escapes
// them; everything else, "%" included, goes out as written.
void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // A space (0x20) becomes "%20". Since "%" passes through, text that has already been escaped
    // comes out unchanged when it goes through again, as the path in redirect_target does.
    if (c <= 0x20 || c >= 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

// The second argument must already be lowercase, because only s is folded. Folding covers ASCII
// letters alone and does not depend on the locale.
bool equals_lower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

// Splits an http or https URL into host, port and request path. No field is filled until every
// check has passed, so callers must look at ok before using the rest.
CrackedUrl crack_url(const std::string& url) {
  CrackedUrl c;
  size_t units = 0;
  // Checking the whole URL as UTF-8 first is what lets the later length counts on its pieces
  // ignore their return value.
  if (url.empty() || !utf16_length(url, units)) return c;
  const std::string_view u(url);
  const size_t colon = u.find(':');
  if (colon == std::string_view::npos) return c;
  const std::string_view scheme = u.substr(0, colon);
  const bool https = equals_lower(scheme, "https");
  if (!https && !equals_lower(scheme, "http")) return c;
  if (u.substr(colon + 1, 2) != "//") return c;
  const size_t a = colon + 3;
  size_t end = u.find_first_of("/?#", a);
  if (end == std::string_view::npos) end = u.size();
  std::string_view authority = u.substr(a, end - a);
  // The last "@" is the divider, so any earlier one counts as part of the credentials.
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);  // credentials are never sent

  std::string_view host, port_text;
  // Declared out here because host becomes a view into it and is still read when the result is
  // filled in.
  std::string ascii_host;  // of a name with letters beyond ASCII
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return c;
    // The brackets are dropped from the stored host; redirect_target puts them back when it finds
    // a colon in the host.
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return c;
    if (!rest.empty()) port_text = rest.substr(1);
    // Only hex digits, colons and dots may stand between the brackets, so an address with a zone
    // suffix such as "%eth0" is refused.
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return c;
  } else {
    const size_t pc = authority.rfind(':');
    // Without a colon pc is npos, and substr then takes the whole authority as the host.
    host = authority.substr(0, pc);
    if (pc != std::string_view::npos) port_text = authority.substr(pc + 1);
    const bool international =
        std::any_of(host.begin(), host.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
    if (international) {
      if (!host_to_ascii(host, ascii_host)) return c;
      host = ascii_host;
    }
    for (char ch : host) {
      if (!host_char(ch)) return c;
    }
  }
  if (host.empty() || host.size() >= 256) return c;
  unsigned long port = https ? 443 : 80;
  if (!port_text.empty()) {
    // At most five digits reach stoul, so it can neither throw nor overflow; a value such as 99999
    // is caught by the range check below.
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string_view::npos) return c;
    port = std::stoul(std::string(port_text));
    if (port == 0 || port > 65535) return c;
  }

  const std::string_view rest = u.substr(end);
  size_t extra_at = rest.find_first_of("?#");
  if (extra_at == std::string_view::npos) extra_at = rest.size();
  const std::string_view path = rest.substr(0, extra_at);
  const std::string_view extra = rest.substr(extra_at);
  // The limits count UTF-16 units of the text as written, before escaping. An "é" counts as 1 here
  // although it is sent as the six characters "%C3%A9".
  size_t path_units = 0, extra_units = 0;
  utf16_length(path, path_units);
  utf16_length(extra, extra_units);
  if (path_units >= 2048 || extra_units >= 1024) return c;
  // With no "#" the find gives npos and the whole of extra is kept. If the fragment comes first,
  // the query is empty, even when a "?" follows inside it.
  std::string_view query = extra.substr(0, extra.find('#'));  // the fragment stays with the client

  c.ok = true;
  c.https = https;
  c.host = std::string(host);
  c.port = static_cast<uint16_t>(port);
  append_escaped(c.path, path.empty() ? std::string_view("/") : path);
  append_escaped(c.path, query);
  return c;
}

namespace http_detail {

// A line break in a value would end the header and begin another one. The explicit length 3 is
// needed because the literal would otherwise stop at its NUL.
bool header_value_safe(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Takes plain decimal digits with surrounding blanks; signs, inner spaces and empty text are
// refused. out is written only on success.
bool parse_content_length(std::string_view text, uint64_t& out) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n' ||
                           text.back() == '\0')) {
    text.remove_suffix(1);
  }
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<uint64_t>(ch - '0');  // 19 digits cannot overflow 64 bits
  }
  // Keeps the result within the positive range of a signed 64-bit integer, which 19 digits can
  // exceed.
  if (v >= (uint64_t{1} << 63)) return false;
  out = v;
  return true;
}

bool status_has_no_body(long status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// 300 and 304 are left out, so they are not treated as redirects.
bool status_is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Going from http to https is allowed, the reverse is not, and any other scheme is refused. The
// target must be absolute, since its scheme is read from it.
bool redirect_allowed(bool from_https, std::string_view target_url) {
  const size_t colon = target_url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = target_url.substr(0, colon);
  if (equals_lower(scheme, "https")) return true;
  return !from_https && equals_lower(scheme, "http");
}

std::string redirect_target(const CrackedUrl& from, std::string_view location) {
  while (!location.empty() && (location.front() == ' ' || location.front() == '\t')) location.remove_prefix(1);
  while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) location.remove_suffix(1);
  if (location.empty()) return {};
  const std::string scheme = from.https ? "https:" : "http:";
  std::string host = from.host.find(':') != std::string::npos ? "[" + from.host + "]" : from.host;
  const std::string origin = scheme + "//" + host + ":" + std::to_string(from.port);
  std::string target;
  const size_t colon = location.find(':');
  const size_t first_special = location.find_first_of("/?#");
  // A colon marks a scheme only if it comes before any "/", "?" or "#"; in "/a:b" or "?t=1:2" it
  // is ordinary text.
  if (colon != std::string_view::npos && colon > 0 && (first_special == std::string_view::npos || colon < first_special)) {
    target = std::string(location);  // absolute
  } else if (location.substr(0, 2) == "//") {
    target = scheme + std::string(location);
  } else if (location.front() == '/') {
    target = origin + std::string(location);
  } else {
    // from.path holds the query too. It is cut off first so that a "/" inside the query is not
    // mistaken for the end of the directory.
    const std::string path = from.path.substr(0, from.path.find('?'));
    if (location.front() == '?') {
      target = origin + path + std::string(location);
    } else {
      target = origin + path.substr(0, path.rfind('/') + 1) + std::string(location);
    }
  }
  // Checked on the finished URL, so an absolute Location faces the same scheme and syntax rules as
  // a relative one.
  if (!redirect_allowed(from.https, target) || !crack_url(target).ok) return {};
  return target;
}

bool move_into_place(const std::filesystem::path& part, const std::filesystem::path& dest) {
  if (replace_file(part, dest)) return true;
  std::error_code ec;
  // symlink_status does not follow links, so a link to a directory may be replaced while a real
  // directory is left alone. Without this check, remove would delete an empty directory.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(dest, ec))) return false;
  // Errors here are ignored because the second replace_file decides the result. The old dest may
  // be gone even when that attempt fails.
  std::filesystem::remove(dest, ec);
  return replace_file(part, dest);
}

// The steady clock keeps the result unaffected by changes to the system time.
double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::chrono::steady_clock::time_point deadline_of(const HttpOptions& options,
                                                  std::chrono::steady_clock::time_point start) {
  // Zero or a negative value means no deadline: the largest time point is never passed by a clock
  // reading.
  if (options.deadline_ms <= 0) return std::chrono::steady_clock::time_point::max();
  return start + std::chrono::milliseconds(options.deadline_ms);
}

bool parse_content_range(std::string_view value, ContentRange& out) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
  };
  value = trim(value);
  if (value.substr(0, 6) != "bytes ") return false;
  value.remove_prefix(6);
  const size_t dash = value.find('-'), slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return false;
  ContentRange r;
  // Both ends are inclusive: "0-99/1000" gives first 0, last 99 and total 1000, which is 100
  // bytes.
  if (!parse_content_length(value.substr(0, dash), r.first) ||
      !parse_content_length(value.substr(dash + 1, slash - dash - 1), r.last) || r.last < r.first)
    return false;
  const std::string_view total_text = value.substr(slash + 1);
  // "*" means the total is unknown, and r.total is then left unset.
  if (total_text != "*") {
    uint64_t total = 0;
    if (!parse_content_length(total_text, total) || r.last >= total) return false;
    r.total = total;
  }
  out = r;
  return true;
}

bool content_range_is(std::string_view value, uint64_t offset, uint64_t length) {
  ContentRange r;
  // length is tested before length - 1 is computed, as 0 would wrap. Offset 100 with length 50
  // matches "bytes 100-149/...".
  return parse_content_range(value, r) && length != 0 && r.first == offset && r.last - r.first == length - 1;
}

HttpAnswerHead answer_head(int32_t status, std::optional<uint64_t> length, std::string_view content_range,
                           std::string etag, std::string last_modified) {
  HttpAnswerHead head;
  head.status = status;
  head.length = length;
  ContentRange r;
  // A missing or malformed Content-Range leaves range_first as it was constructed, without failing
  // the whole head.
  if (parse_content_range(content_range, r)) head.range_first = r.first;
  head.etag = std::move(etag);
  head.last_modified = std::move(last_modified);
  return head;
}

bool stream_request_lines(const HttpStreamRequest& request, std::vector<std::string>& lines) {
  // A transfer from the start sends no extra lines, and if_range is then ignored.
  if (request.range_from == 0) return true;
  lines.push_back("Range: bytes=" + std::to_string(request.range_from) + "-");
  if (!request.if_range.empty()) {
    // On refusal the Range line has already been added, so lines may be used only when this
    // returns true.
    if (!header_value_safe(request.if_range)) return false;
    lines.push_back("If-Range: " + request.if_range);
  }
  return true;
}

const char* range_request_refusal(const std::string& url, uint64_t offset, uint64_t length,
                                  const HttpOptions& options) {
  // Written as a subtraction so the test itself cannot overflow; it guarantees that offset +
  // length fits in 64 bits. A null result means the request may go ahead.
  if (length == 0 || offset > UINT64_MAX - length) return "Invalid range";
  if (!crack_url(url).ok) return "Invalid URL";
  if (cancel_raised(options)) return "Cancelled";
  return nullptr;
}

}  // namespace http_detail

namespace {

// A GET (or, with `post_body`, a POST) whose answer is kept as text.
HttpResult text_request(const std::string& url, const std::string* post_body, const std::string& token,
                        const HttpOptions& options) {
  std::string body;
  AnswerBody<std::string> gathered(body, options.max_body_bytes);
  HttpResult r = http_detail::buffered_request(
      url, post_body, token, options, [&](const char* d, size_t n) { gathered.append(d, n); },
      [&](uint64_t n) { gathered.expect(n); });
  // The body is kept for any answer that carries a status, so the text of an error answer such as
  // 404 still reaches the caller.
  if (r.status != 0) {
    gathered.finish();
    r.body = std::move(body);
  }
  return r;
}

}  // namespace

HttpResult http_get_string(const std::string& url, const std::string& token, const HttpOptions& options) {
  return text_request(url, nullptr, token, options);
}

HttpResult http_post_json(const std::string& url, const std::string& json_body, const std::string& token,
                          const HttpOptions& options) {
  return text_request(url, &json_body, token, options);
}

bool http_get_bytes(const std::string& url, std::vector<uint8_t>& out, const HttpOptions& options) {
  std::vector<uint8_t> bytes;
  AnswerBody<std::vector<uint8_t>> gathered(bytes, options.max_body_bytes);
  HttpResult r = http_detail::buffered_request(
      url, nullptr, {}, options, [&](const char* d, size_t n) { gathered.append(d, n); },
      [&](uint64_t n) { gathered.expect(n); });
  // Stricter than the text requests: an unsuccessful or empty answer returns false, and out keeps
  // its earlier content.
  if (!r.ok || gathered.size() == 0) return false;
  gathered.finish();
  out = std::move(bytes);
  return true;
}

HttpResult http_get_string(const std::string& url, const std::string& token, int timeout_ms) {
  // The timeout overloads set this one field and leave the other options at their defaults.
  HttpOptions o;
  o.timeout_ms = timeout_ms;
  return http_get_string(url, token, o);
}

HttpResult http_post_json(const std::string& url, const std::string& json_body, const std::string& token,
                          int timeout_ms) {
  HttpOptions o;
  o.timeout_ms = timeout_ms;
  return http_post_json(url, json_body, token, o);
}

bool http_get_bytes(const std::string& url, std::vector<uint8_t>& out, int timeout_ms) {
  HttpOptions o;
  o.timeout_ms = timeout_ms;
  return http_get_bytes(url, out, o);
}

// Only one call at a time holds the kept state; the exchange orders what one
// holder did before the next one's use.
HttpConnection::State* HttpConnection::acquire() {
  // exchange returns the previous value, so true means another caller holds the state. This does
  // not wait; a caller turned away here must not call release, which would clear the other
  // holder's flag.
  if (busy_.exchange(true, std::memory_order_acquire)) return nullptr;
  return state_.get();
}

// The release store pairs with the acquire exchange above, so the holder must be done with the
// state before calling this.
void HttpConnection::release() { busy_.store(false, std::memory_order_release); }

}  // namespace varnholt
