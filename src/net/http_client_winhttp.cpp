// HTTP over WinHTTP: synchronous sessions with the system proxy, one session,
// connection and request per call, all closed before returning.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <cstdio>
#include <cwchar>

#include "net/http_client.h"
#include "platform/files.h"
#include "platform/text.h"

namespace varnholt {

namespace {

constexpr const wchar_t* kUserAgent = L"VarnholtLauncher/1.0";

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct WideCracked {
  bool ok = false;
  bool https = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;
};

WideCracked crack_wide(const std::string& url) {
  WideCracked c;
  std::wstring wide = to_wide(url);
  if (wide.empty()) return c;
  wchar_t scheme[32] = {}, host[256] = {}, path[2048] = {}, extra[1024] = {};
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof(uc);
  uc.lpszScheme = scheme;
  uc.dwSchemeLength = 32;
  uc.lpszHostName = host;
  uc.dwHostNameLength = 256;
  uc.lpszUrlPath = path;
  uc.dwUrlPathLength = 2048;
  uc.lpszExtraInfo = extra;
  uc.dwExtraInfoLength = 1024;
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &uc)) return c;
  c.ok = true;
  c.https = uc.nScheme == INTERNET_SCHEME_HTTPS;
  c.host.assign(host, uc.dwHostNameLength);
  c.port = uc.nPort;
  c.path.assign(path, uc.dwUrlPathLength);
  c.path.append(extra, uc.dwExtraInfoLength);
  if (c.path.empty()) c.path = L"/";
  return c;
}

// Closes whatever was opened, request first, then connection, then session.
struct Handles {
  HINTERNET session = nullptr, connect = nullptr, request = nullptr;
  ~Handles() {
    if (request) WinHttpCloseHandle(request);
    if (connect) WinHttpCloseHandle(connect);
    if (session) WinHttpCloseHandle(session);
  }
};

bool open_session(Handles& h, int timeout_ms, bool follow_redirects) {
  h.session = WinHttpOpen(kUserAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
  if (!h.session) return false;
  WinHttpSetTimeouts(h.session, timeout_ms, timeout_ms, timeout_ms, timeout_ms);
  if (follow_redirects) {
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS;
    WinHttpSetOption(h.session, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
  }
  return true;
}

int32_t query_status(HINTERNET request) {
  DWORD status = 0, size = sizeof(status);
  WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                      &status, &size, WINHTTP_NO_HEADER_INDEX);
  return static_cast<int32_t>(status);
}

// Content-Length as sent, 0 when absent.
uint64_t query_content_length(HINTERNET request) {
  wchar_t text[64] = {};
  DWORD size = sizeof(text);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return 0;
  }
  return _wcstoui64(text, nullptr, 10);
}

HttpResult request(const std::string& url, const std::string* post_body, const std::string& token, int timeout_ms) {
  const auto start = std::chrono::steady_clock::now();
  HttpResult r;
  WideCracked c = crack_wide(url);
  if (!c.ok) {
    r.error = "Invalid URL";
    return r;
  }
  Handles h;
  if (!open_session(h, timeout_ms, post_body == nullptr)) {
    r.error = "WinHttpOpen failed";
    return r;
  }
  h.connect = WinHttpConnect(h.session, c.host.c_str(), c.port, 0);
  if (!h.connect) {
    r.error = "Connection failed";
    return r;
  }
  h.request = WinHttpOpenRequest(h.connect, post_body ? L"POST" : L"GET", c.path.c_str(), nullptr,
                                 WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                 c.https ? WINHTTP_FLAG_SECURE : 0);
  if (!h.request) {
    r.error = "OpenRequest failed";
    return r;
  }
  std::wstring headers = post_body ? L"Content-Type: application/json\r\nAccept: application/json\r\n"
                                   : L"Accept: application/json, */*\r\n";
  if (!token.empty()) headers += L"Authorization: Bearer " + to_wide(token) + L"\r\n";
  WinHttpAddRequestHeaders(h.request, headers.c_str(), static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD);
  const char* failure = post_body ? "HTTP POST failed" : "HTTP request failed";
  LPVOID data = WINHTTP_NO_REQUEST_DATA;
  DWORD len = 0;
  if (post_body && !post_body->empty()) {
    data = const_cast<char*>(post_body->data());
    len = static_cast<DWORD>(post_body->size());
  }
  if (!WinHttpSendRequest(h.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, len, len, 0) ||
      !WinHttpReceiveResponse(h.request, nullptr)) {
    r.error = failure;
    return r;
  }
  int32_t status = query_status(h.request);
  const uint64_t expected = query_content_length(h.request);
  std::string body;
  std::string buffer(post_body ? 16384 : 32768, '\0');
  bool broken = false;
  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(h.request, &available)) {
      broken = true;
      break;
    }
    if (available == 0) break;
    if (buffer.size() < available) buffer.resize(available);
    DWORD read = 0;
    if (!WinHttpReadData(h.request, buffer.data(), available, &read)) {
      broken = true;
      break;
    }
    if (read == 0) break;
    body.append(buffer.data(), read);
  }
  if (broken || (expected > 0 && body.size() < expected)) {
    // A body that broke off is a transport failure, not a short answer.
    r.error = failure;
    return r;
  }
  r.elapsed_ms = ms_since(start);
  r.status = status;
  r.body = std::move(body);
  r.ok = status >= 200 && status <= 299;
  if (!r.ok) r.error = "HTTP " + std::to_string(status);
  return r;
}

}  // namespace

CrackedUrl crack_url(const std::string& url) {
  WideCracked w = crack_wide(url);
  CrackedUrl c;
  if (!w.ok) return c;
  c.ok = true;
  c.https = w.https;
  c.host = to_utf8(w.host);
  c.port = w.port;
  c.path = to_utf8(w.path);
  return c;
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
  WideCracked c = crack_wide(url);
  if (!c.ok) return fail("Invalid URL");
  Handles h;
  if (!open_session(h, timeout_ms, true)) return fail("WinHttpOpen failed");
  h.connect = WinHttpConnect(h.session, c.host.c_str(), c.port, 0);
  if (!h.connect) return fail("Connect failed");
  h.request = WinHttpOpenRequest(h.connect, L"GET", c.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES, c.https ? WINHTTP_FLAG_SECURE : 0);
  if (!h.request) return fail("OpenRequest failed");
  if (!WinHttpSendRequest(h.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(h.request, nullptr)) {
    return fail("Send/Receive failed");
  }
  int32_t status = query_status(h.request);
  if (status < 200 || status > 299) {
    if (error_out) *error_out = "HTTP " + std::to_string(status);
    return false;
  }
  const uint64_t content_length = query_content_length(h.request);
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
  for (;;) {
    if (cancel.load()) {
      discard();
      return fail("Cancelled");
    }
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(h.request, &available)) {
      discard();
      return fail("Send/Receive failed");
    }
    if (available == 0) break;
    if (buffer.size() < available) buffer.resize(available);
    DWORD read = 0;
    if (!WinHttpReadData(h.request, buffer.data(), available, &read)) {
      discard();
      return fail("Send/Receive failed");
    }
    if (read == 0) break;
    if (std::fwrite(buffer.data(), 1, read, file) != read) {
      discard();
      return fail("Cannot write file");
    }
    received += read;
    if (progress) progress(read, content_length);
  }
  if (content_length > 0 && received < content_length) {
    // The body ended before its announced length: never let it replace dest.
    discard();
    return fail("Send/Receive failed");
  }
  if (std::fflush(file) != 0) {
    discard();
    return fail("Cannot write file");
  }
  std::fclose(file);
  if (accept && !accept(part)) {
    DeleteFileW(part.c_str());
    return fail("Rejected");
  }
  if (replace_file(part, dest)) return true;
  DeleteFileW(dest.c_str());
  return replace_file(part, dest);
}

}  // namespace varnholt
