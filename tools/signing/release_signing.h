#pragma once
// Release keys for the publishing side (OpenSSL): making a key pair and
// signing the exact bytes of a manifest. The launcher only verifies
// (net/signature.h).
#include <cstdint>
#include <filesystem>
#include <string>

#include "net/signature.h"

namespace varnholt::tools {

constexpr const char* kPrivateKeyFile = "release_key.pem";
constexpr const char* kPublicKeyFile = "release_key.pub.pem";

// Writes a new P-256 key pair into `dir`: kPrivateKeyFile (PKCS#8, mode 0600,
// never over an existing one) and kPublicKeyFile. The key id in `key_id`.
bool make_release_key_pair(const std::filesystem::path& dir, std::string* key_id, std::string* error);

// Signs `text` with the PEM private key in `private_pem` and returns the
// signature file's text (core/release_trust.h).
bool sign_release_text(const std::string& private_pem, const std::string& text, std::string& signature_file,
                       std::string* error);

// The signature file for `text`, with the private key read from a file.
bool sign_release_text_with_file(const std::filesystem::path& private_key, const std::string& text,
                                 std::string& signature_file, std::string* error);

// The public half of the private key in the file `private_key`.
bool public_key_of_file(const std::filesystem::path& private_key, PublicKey& out, std::string* error);

// What the signing machine last signed with a key, kept beside the key
// ("<key file>.signed.json"): the release and the content digest of its
// manifest (release_content_digest, which a renewal keeps). A renewal signs
// only the release this record names, so a tree changed by someone without
// the key is never signed.
struct SigningRecord {
  uint64_t release = 0;
  std::string content_sha256;
};
std::filesystem::path signing_record_path(const std::filesystem::path& private_key);
// False when there is no readable record.
bool load_signing_record(const std::filesystem::path& private_key, SigningRecord& out);
bool store_signing_record(const std::filesystem::path& private_key, const SigningRecord& record);

}  // namespace varnholt::tools
