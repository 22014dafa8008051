/*
 * Keeps the session token as one DPAPI-encrypted file: storing encrypts it and writes the blob,
 * loading reads the blob whole and decrypts it. The encryption is tied to the Windows user, so
 * both calls must run under the same account.
 */
#include "platform/secret_store.h"

#include <windows.h>
#include <dpapi.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/files.h"

namespace varnholt {

namespace {
std::filesystem::path blob_path(const std::filesystem::path& dir) { return dir / L"launcher_session.dpapi"; }
}  // namespace

bool store_session_token(const std::filesystem::path& config_dir, const std::string& token) {
  std::error_code ec;
  if (token.empty()) {
    // A blob that cannot be removed (held open elsewhere, no rights) is a
    // sign-out that did not happen.
    std::filesystem::remove(blob_path(config_dir), ec);
    // Removing a file that was never there sets no error, so clearing twice still returns true.
    return !ec;
  }
  DATA_BLOB in{static_cast<DWORD>(token.size()), reinterpret_cast<BYTE*>(const_cast<char*>(token.data()))};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, L"Varnholt Launcher session", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &out)) {
    return false;
  }
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // DPAPI allocates the output buffer and leaves it to the caller to release with LocalFree.
  LocalFree(out.pbData);
  return write_file_atomically(blob_path(config_dir), bytes, false);
}

std::string load_session_token(const std::filesystem::path& config_dir) {
  std::ifstream f(blob_path(config_dir), std::ios::binary);
  if (!f) return {};
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return {};
  DATA_BLOB in{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
  DATA_BLOB out{};
  // A damaged blob or one from another user fails here without a prompt and looks the same as no
  // stored token.
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return {};
  std::string token(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // LocalFree does not clear memory, so the decrypted text is wiped first.
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return token;
}

}  // namespace varnholt
