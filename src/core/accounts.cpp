#include "core/answer_readers.h"
#include "core/json_read.h"
#include "core/launcher_backend.h"
#include "core/request_limits.h"
#include "net/http_client.h"

#include <chrono>

namespace varnholt {

namespace {

constexpr const char* kBadAnswer = "Klaidingas serverio atsakymas";
constexpr const char* kBadInput = "Įvestyje yra netinkamų simbolių";
// Put in place of the transport text when the server gave no answer in time.
constexpr const char* kTimedOut = "serveris neatsakė laiku";

void set_error(std::string* error_out, const std::string& text) {
  if (error_out) *error_out = text;
}

// The message for a failed sign-in or registration: the server's own "error"
// text when the body is an object carrying one, the transport text when the
// object has none, else the prefixed form.
std::string failure_message(const HttpResult& r, const char* prefix) {
  const std::string wrapped = std::string(prefix) + r.error + ")";
  try {
    Json body = Json::parse(r.body);
    if (!body.is_object()) return wrapped;
    auto it = body.find("error");
    if (it == body.end()) return r.error;
    if (it->is_string()) return it->get<std::string>();
  } catch (const std::exception&) {
  }
  return wrapped;
}

}  // namespace

bool read_session_answer(const std::string& body, const std::string& default_username, SessionAnswer& out) {
  try {
    Json doc = Json::parse(body);
    out.token = json_string_or(doc, "token", "");
    out.account = json_string_or(doc, "account_id", "");
    out.user = json_string_or(doc, "username", default_username);
    out.display = json_string_or(doc, "display_name", out.user);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Reads every member of a success answer before anything is stored, then
// stores the four session fields together under one lock and saves, so a bad
// answer never leaves a mixture of the old and new session behind.
bool LauncherBackend::store_session_from_answer(const std::string& body, const std::string& default_username,
                                                bool* stored_token, std::string* error_out) {
  SessionAnswer a;
  if (!read_session_answer(body, default_username, a)) {
    set_error(error_out, kBadAnswer);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex);
  settings.auth_token = a.token;
  settings.account_id = a.account;
  settings.username = a.user;
  settings.rsn = a.display;
  save_config_locked();
  *stored_token = !settings.auth_token.empty();
  return true;
}

bool LauncherBackend::post_account_request(const std::string& path, const std::string& body,
                                           const char* failure_prefix, bool password_form,
                                           const std::string& default_username, std::string* error_out,
                                           const std::atomic<bool>* cancel) {
  std::string base;
  {
    std::lock_guard<std::mutex> lock(mutex);
    base = settings.server_url;
  }
  base = strip_trailing_slashes(base);
  const int timeout_ms = account_timeout_ms;
  const auto start = std::chrono::steady_clock::now();
  HttpResult r = http_post_json(base + path, body, "",
                                // The whole call is bounded too.
                                request_options(timeout_ms, kAccountAnswerMaxBytes, cancel, &stop_requested,
                                                2 * timeout_ms));
  const bool cancelled = cancel && cancel->load();
  if (cancelled) {
    set_error(error_out, std::string(failure_prefix) + r.error + ")");
    return false;
  }
  if (!r.ok && r.status == 0 &&
      std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(timeout_ms)) {
    // No answer at all within the time a phase may take: said as such, not
    // as the transport's failure text.
    r.error = kTimedOut;
    set_error(error_out, std::string(failure_prefix) + r.error + ")");
    return false;
  }
  if (!r.ok) {
    set_error(error_out, password_form ? failure_message(r, failure_prefix)
                                       : std::string(failure_prefix) + r.error + ")");
    return false;
  }
  if (password_form) {
    try {
      Json doc = Json::parse(r.body);
      if (!json_bool_or(doc, "ok", false)) {
        set_error(error_out, json_string_or(doc, "error", "Klaida"));
        return false;
      }
    } catch (const std::exception&) {
      set_error(error_out, kBadAnswer);
      return false;
    }
  }
  bool stored_token = false;
  if (!store_session_from_answer(r.body, default_username, &stored_token, error_out)) return false;
  return stored_token;
}

bool LauncherBackend::login_account(const std::string& username, const std::string& password,
                                    std::string* error_out, const std::atomic<bool>* cancel) {
  std::string body;
  if (!json_compact_body(Json{{"password", password}, {"username", username}}, body)) {
    set_error(error_out, kBadInput);
    return false;
  }
  return post_account_request("/api/auth/login", body, "Prisijungti nepavyko (", true, username, error_out, cancel);
}

bool LauncherBackend::register_account(const std::string& username, const std::string& email,
                                       const std::string& password, std::string* error_out,
                                       const std::atomic<bool>* cancel) {
  std::string body;
  if (!json_compact_body(Json{{"email", email}, {"password", password}, {"username", username}}, body)) {
    set_error(error_out, kBadInput);
    return false;
  }
  return post_account_request("/api/auth/register", body, "Registracija nepavyko (", true, username, error_out,
                              cancel);
}

bool LauncherBackend::login_guest(std::string* error_out, const std::atomic<bool>* cancel) {
  return post_account_request("/api/auth/guest", "{}", "Svečio sesija nepavyko (", false, "Guest", error_out,
                              cancel);
}

void LauncherBackend::logout_account() {
  std::lock_guard<std::mutex> lock(mutex);
  settings.auth_token.clear();
  settings.account_id.clear();
  settings.rsn.clear();
  settings.username.clear();
  save_config_locked();
}

}  // namespace varnholt
