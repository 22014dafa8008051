#include "platform/secret_store.h"

#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/files.h"

namespace varnholt {

namespace {

constexpr auto kSecretServiceBound = std::chrono::milliseconds(1000);
constexpr char kMagic[4] = {'V', 'S', 'T', '1'};
constexpr size_t kKeyLen = 32, kIvLen = 12, kTagLen = 16;

const SecretSchema* session_schema() {
  static const SecretSchema schema = {
      "lt.varnholt.Launcher.Session",
      SECRET_SCHEMA_NONE,
      {{"config_dir", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// One Secret Service call on its own thread, given up (and cancelled) after the
// bound: a locked keyring may open a prompt and would otherwise block for ever.
struct SecretCall {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  std::string value;
  GCancellable* cancellable = g_cancellable_new();
  ~SecretCall() { g_object_unref(cancellable); }
};

enum class SecretOp { store, lookup, clear };

// `failed`: the call answered with an error or could not be made, so it
// changed nothing; `unanswered`: given up after the bound, so whether it
// changed anything is not known.
enum class SecretResult { done, failed, unanswered };

SecretResult secret_service_call(SecretOp op, const std::string& dir, const std::string& token,
                                 std::string* value_out) {
  // Without a session bus there is no Secret Service; do not let the library
  // try to start one. "disabled:" is the address that says there is none.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus || std::string_view(bus).starts_with("disabled:")) return SecretResult::failed;
  auto call = std::make_shared<SecretCall>();
  std::thread([call, op, dir, token] {
    GError* error = nullptr;
    bool ok = false;
    std::string value;
    if (op == SecretOp::store) {
      ok = secret_password_store_sync(session_schema(), SECRET_COLLECTION_DEFAULT, "Varnholt Launcher session",
                                      token.c_str(), call->cancellable, &error, "config_dir", dir.c_str(),
                                      nullptr);
    } else if (op == SecretOp::lookup) {
      gchar* found = secret_password_lookup_sync(session_schema(), call->cancellable, &error, "config_dir",
                                                 dir.c_str(), nullptr);
      ok = error == nullptr;
      if (found) {
        value = found;
        secret_password_free(found);
      }
    } else {
      secret_password_clear_sync(session_schema(), call->cancellable, &error, "config_dir", dir.c_str(), nullptr);
      ok = error == nullptr;
    }
    if (error) g_error_free(error);
    std::lock_guard<std::mutex> lock(call->m);
    call->ok = ok;
    call->value = std::move(value);
    call->done = true;
    call->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(call->m);
  if (!call->cv.wait_for(lock, kSecretServiceBound, [&] { return call->done; })) {
    g_cancellable_cancel(call->cancellable);
    return SecretResult::unanswered;
  }
  if (value_out) *value_out = call->value;
  return call->ok ? SecretResult::done : SecretResult::failed;
}

std::filesystem::path sealed_path(const std::filesystem::path& dir) { return dir / "launcher_session.sealed"; }
std::filesystem::path key_path(const std::filesystem::path& dir) { return dir / "launcher_session.key"; }

std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return {};
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string load_or_make_key(const std::filesystem::path& dir, bool create) {
  std::string key = read_all(key_path(dir));
  if (key.size() == kKeyLen || !create) return key.size() == kKeyLen ? key : std::string();
  key.assign(kKeyLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeyLen) != 1) return {};
  if (!write_file_atomically(key_path(dir), key, false)) return {};
  return key;
}

bool gcm(bool encrypt, const std::string& key, const unsigned char* iv, const std::string& in, std::string& out,
         unsigned char* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                              iv, encrypt ? 1 : 0) == 1;
  out.assign(in.size(), '\0');
  int len = 0;
  if (ok && !in.empty()) {
    ok = EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1;
  }
  if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1;
  int fin = 0;
  if (ok) ok = EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

bool store_sealed(const std::filesystem::path& dir, const std::string& token) {
  std::string key = load_or_make_key(dir, true);
  if (key.empty()) return false;
  unsigned char iv[kIvLen];
  unsigned char tag[kTagLen];
  if (RAND_bytes(iv, kIvLen) != 1) return false;
  std::string sealed;
  if (!gcm(true, key, iv, token, sealed, tag)) return false;
  std::string file(kMagic, sizeof kMagic);
  file.append(reinterpret_cast<const char*>(iv), kIvLen);
  file += sealed;
  file.append(reinterpret_cast<const char*>(tag), kTagLen);
  return write_file_atomically(sealed_path(dir), file, false);
}

std::string load_sealed(const std::filesystem::path& dir) {
  std::string file = read_all(sealed_path(dir));
  if (file.size() < sizeof kMagic + kIvLen + kTagLen || file.compare(0, sizeof kMagic, kMagic, sizeof kMagic) != 0) {
    return {};
  }
  std::string key = load_or_make_key(dir, false);
  if (key.empty()) return {};
  unsigned char iv[kIvLen];
  unsigned char tag[kTagLen];
  std::copy_n(file.data() + sizeof kMagic, kIvLen, reinterpret_cast<char*>(iv));
  std::copy_n(file.data() + file.size() - kTagLen, kTagLen, reinterpret_cast<char*>(tag));
  std::string body = file.substr(sizeof kMagic + kIvLen, file.size() - sizeof kMagic - kIvLen - kTagLen);
  std::string token;
  if (!gcm(false, key, iv, body, token, tag)) return {};
  return token;
}

// Present while the Secret Service may hold a copy for this folder. It holds
// nothing secret.
std::filesystem::path keyring_marker_path(const std::filesystem::path& dir) {
  return dir / "launcher_session.keyring";
}

bool present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) || ec;
}

// True when `p` is gone afterwards (also when it was never there).
bool remove_if_there(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
  return !ec;
}

// The sealed copy is unreadable once either its file or its key is gone.
bool sealed_copy_gone(const std::filesystem::path& dir) {
  const bool file_gone = remove_if_there(sealed_path(dir));
  const bool key_gone = remove_if_there(key_path(dir));
  return file_gone || key_gone;
}

std::string dir_key(const std::filesystem::path& dir) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  return (ec ? dir : abs).lexically_normal().string();
}

}  // namespace

bool store_session_token(const std::filesystem::path& config_dir, const std::string& token) {
  const std::string key = dir_key(config_dir);
  const std::filesystem::path marker = keyring_marker_path(config_dir);
  const bool keyring_copy = present(marker);
  if (token.empty()) {
    bool removed = true;
    if (secret_service_call(SecretOp::clear, key, {}, nullptr) == SecretResult::done) {
      remove_if_there(marker);
    } else if (keyring_copy) {
      // The Secret Service holds a copy and did not confirm its removal
      // (locked, hung, gone, or no session bus now).
      removed = false;
    }
    return sealed_copy_gone(config_dir) && removed;
  }
  // Noted before the store, so that a later removal knows the Secret Service
  // has a copy to remove even when it cannot be reached then.
  if (write_file_atomically(marker, "", false)) {
    const SecretResult stored = secret_service_call(SecretOp::store, key, token, nullptr);
    if (stored == SecretResult::done) return sealed_copy_gone(config_dir);
    // Nothing reached it: no copy there unless an earlier store left one. An
    // unanswered store may still land, so its note stays.
    if (stored == SecretResult::failed && !keyring_copy) remove_if_there(marker);
  }
  return store_sealed(config_dir, token);
}

std::string load_session_token(const std::filesystem::path& config_dir) {
  // A sealed file exists only when the last store could not reach the Secret
  // Service (a successful store there removes it), so it is the newer copy.
  std::string value = load_sealed(config_dir);
  if (!value.empty()) return value;
  if (secret_service_call(SecretOp::lookup, dir_key(config_dir), {}, &value) == SecretResult::done) return value;
  return {};
}

}  // namespace varnholt
