#pragma once
// Which releases a launcher built with trusted keys accepts: a manifest must
// carry a valid signature by one of the keys, its "release" must not be lower
// than the highest one accepted before, and its "expires" time must not have
// passed (a few minutes of clock difference allowed).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "net/signature.h"

namespace varnholt {

struct TrustAnchor {
  // True when keys were built in: every manifest must then be signed. It stays
  // true when none of the built-in keys could be read, so such a launcher
  // refuses everything rather than trusting unsigned manifests.
  bool required = false;
  std::vector<PublicKey> keys;
};

// The keys named by the build's VARNHOLT_TRUSTED_KEYS setting (generated source).
TrustAnchor built_in_trust_anchor();
// An anchor from PEM texts; `required` is true whenever `pems` is not empty.
TrustAnchor trust_anchor_from_pems(const std::vector<std::string>& pems);

enum class ReleaseVerdict { accepted, bad_signature, older_release, expired, malformed };

// How far a manifest's "expires" may lie in the past.
constexpr std::chrono::minutes kExpirySkew{5};
// Longest signature file read.
constexpr size_t kMaxSignatureFile = 4096;

// The signature file served beside the manifest:
//   {"key_id": "<16 hex digits>", "signature": "<128 hex digits: r || s>"}
std::string signature_file_text(const std::string& key_id, const std::string& signature);
bool read_signature_file(const std::string& text, std::string& key_id, std::string& signature);

// The two top-level members of a manifest that the checks use, read without a
// document tree. `release` counts only as a non-negative integer and
// `expires` only as a text; false when the text is not a JSON object.
struct ReleaseMembers {
  bool has_release = false;
  uint64_t release = 0;
  bool has_expires = false;
  std::string expires;
};
bool read_release_members(const std::string& manifest, ReleaseMembers& out);

// "YYYY-MM-DDTHH:MM:SS" with optional fractional seconds and "Z" or an offset
// ("+HH:MM" / "-HH:MM"); 't' and 'z' may be lower case.
bool parse_rfc3339(const std::string& text, std::chrono::sys_seconds& out);
std::string format_rfc3339_utc(std::chrono::sys_seconds t);

// The decision for one manifest. `signature_text` is the body of the
// signature file, nullptr when it could not be fetched. On acceptance
// `release_out` is the manifest's release.
ReleaseVerdict judge_release(const TrustAnchor& anchor, const std::string& manifest,
                             const std::string* signature_text, uint64_t highest_accepted,
                             std::chrono::system_clock::time_point now, uint64_t& release_out);

// The highest release accepted so far, kept in "release_state.json" in the
// configuration folder; 0 when there is none.
uint64_t load_highest_release(const std::filesystem::path& config_dir);
bool store_highest_release(const std::filesystem::path& config_dir, uint64_t release);

// The whole check of the update cycle: fetches base_url +
// "/api/launcher/manifest.json.sig", judges, and on acceptance records a new
// highest release.
ReleaseVerdict check_signed_release(const TrustAnchor& anchor, const std::string& base_url,
                                    const std::string& manifest, const std::filesystem::path& config_dir);

}  // namespace varnholt
