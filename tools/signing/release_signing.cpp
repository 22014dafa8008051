/*
 * Makes P-256 key pairs, signs text with them and keeps a small JSON record beside a key. Keys
 * live as PEM text on disk and as an owned OpenSSL handle in memory, and failures come back as
 * false, in most cases with a message for the caller. Signing loads the private key, derives its
 * id from the public half, makes a SHA-256 ECDSA signature and turns it from DER into a fixed 64
 * bytes before the signature file's text is built. The record functions only read and write the
 * JSON; signing itself neither consults nor updates it, so callers must do both.
 */
#include "signing/release_signing.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "core/update/release_trust.h"
#include "net/signature.h"
#include "platform/files.h"

namespace varnholt::tools {

namespace {

// Lets unique_ptr release the handle through OpenSSL, so each early return below frees the key.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Callers may pass a null error when they only need the result.
void fail(std::string* error, const std::string& text) {
  if (error) *error = text;
}

// An empty string means failure; callers test for it or let the parser reject it.
std::string public_pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  std::string out;
  if (PEM_write_bio_PUBKEY(bio, key) == 1) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied out before BIO_free.
    out.assign(data, static_cast<size_t>(len));
  }
  BIO_free(bio);
  return out;
}

std::string private_pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  std::string out;
  // The null cipher and passphrase arguments leave the PEM unencrypted, so the loaders below need
  // no passphrase.
  if (PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<size_t>(len));
  }
  BIO_free(bio);
  return out;
}

// The key id the launcher computes for this key's public half.
bool key_id_of(EVP_PKEY* key, std::string& id) {
  PublicKey pub;
  // Going through PEM and the shared parser gives the same id that a reader of the public key file
  // gets. On failure id is left unchanged.
  if (!parse_public_key_pem(public_pem_of(key), pub)) return false;
  id = pub.key_id;
  return true;
}

}  // namespace

bool make_release_key_pair(const std::filesystem::path& dir, std::string* key_id, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto private_path = dir / kPrivateKeyFile;
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) {
    fail(error, "cannot make a P-256 key");
    return false;
  }
  const std::string private_pem = private_pem_of(key.get()), public_pem = public_pem_of(key.get());
  std::string id;
  // Everything that can fail in memory is settled before the first file is created.
  if (private_pem.empty() || public_pem.empty() || !key_id_of(key.get(), id)) {
    fail(error, "cannot encode the new key");
    return false;
  }
  // Created 0600 from the start, and never over a key that exists.
  const int fd = ::open(private_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    fail(error, private_path.string() + (errno == EEXIST ? " already exists" : ": cannot create"));
    return false;
  }
  bool ok = ::write(fd, private_pem.data(), private_pem.size()) == static_cast<ssize_t>(private_pem.size());
  // The call stands before "&& ok" so that it runs even after a failed write; with the order
  // swapped, close on the next line could be skipped and leak the descriptor.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || !write_file_atomically(dir / kPublicKeyFile, public_pem, false)) {
    // Without this removal a half-finished pair would stay behind, and O_EXCL would refuse the
    // next attempt.
    std::filesystem::remove(private_path, ec);
    fail(error, "cannot write the key files in " + dir.string());
    return false;
  }
  if (key_id) *key_id = id;
  return true;
}

bool sign_release_text(const std::string& private_pem, const std::string& text, std::string& signature_file,
                       std::string* error) {
  BIO* bio = BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size()));
  if (!bio) return false;
  Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  std::string id;
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC || !key_id_of(key.get(), id)) {
    fail(error, "not a P-256 private key");
    return false;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t der_len = 0;
  // The first EVP_DigestSign has no output buffer and only asks for the largest possible DER size.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestSign(ctx, nullptr, &der_len, reinterpret_cast<const unsigned char*>(text.data()),
                           text.size()) == 1;
  std::string der(der_len, '\0');
  // This call signs and lowers der_len to the real length, which can be less than the buffer: DER
  // integers vary in size, so a P-256 signature may take 70 bytes of a possible 72. Later code
  // must use der_len, not der.size().
  ok = ok && EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &der_len,
                            reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    fail(error, "signing failed");
    return false;
  }
  // The launcher reads r || s, 32 bytes each.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i advances the pointer it is given, hence the separate p.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
  if (!sig) {
    fail(error, "signing failed");
    return false;
  }
  std::string raw(64, '\0');
  // DER drops leading zero bytes, so r may arrive as 31 bytes; bn2binpad pads it on the left to
  // 32, which keeps s at offset 32. A number that does not fit returns -1 and fails the check.
  ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32) == 32 &&
       BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!ok) {
    fail(error, "signing failed");
    return false;
  }
  signature_file = signature_file_text(id, raw);
  return true;
}

bool sign_release_text_with_file(const std::filesystem::path& private_key, const std::string& text,
                                 std::string& signature_file, std::string* error) {
  std::ifstream f(private_key, std::ios::binary);
  if (!f) {
    fail(error, "cannot read " + private_key.string());
    return false;
  }
  // Read in binary and whole, since the PEM parser works from memory.
  const std::string pem((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return sign_release_text(pem, text, signature_file, error);
}

bool public_key_of_file(const std::filesystem::path& private_key, PublicKey& out, std::string* error) {
  std::ifstream f(private_key, std::ios::binary);
  if (!f) {
    fail(error, "cannot read " + private_key.string());
    return false;
  }
  const std::string pem((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  // out is filled by the parser as the last condition, so it runs only for a loaded EC key.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC || !parse_public_key_pem(public_pem_of(key.get()), out)) {
    fail(error, private_key.string() + " is not a P-256 private key");
    return false;
  }
  return true;
}

std::filesystem::path signing_record_path(const std::filesystem::path& private_key) {
  std::filesystem::path p = private_key;
  // += appends to the file name without a separator: "keys/release_key.pem" gives
  // "keys/release_key.pem.signed.json". Using / would treat the key file as a directory.
  p += ".signed.json";
  return p;
}

bool load_signing_record(const std::filesystem::path& private_key, SigningRecord& out) {
  std::ifstream f(signing_record_path(private_key), std::ios::binary);
  if (!f) return false;
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // With exceptions off, malformed text gives a discarded value, which is_object() then rejects.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  // Types are checked before get, so a negative or fractional release, or a digest that is not a
  // string, returns false with out untouched.
  if (!doc.is_object() || !doc.contains("release") || !doc["release"].is_number_unsigned() ||
      !doc.contains("content_sha256") || !doc["content_sha256"].is_string()) {
    return false;
  }
  out.release = doc["release"].get<uint64_t>();
  out.content_sha256 = doc["content_sha256"].get<std::string>();
  return true;
}

bool store_signing_record(const std::filesystem::path& private_key, const SigningRecord& record) {
  // release is a uint64_t, so it is stored as an unsigned number, as the loader requires.
  const nlohmann::json doc = {{"release", record.release}, {"content_sha256", record.content_sha256}};
  return write_file_atomically(signing_record_path(private_key), doc.dump(2) + "\n", false);
}

}  // namespace varnholt::tools
