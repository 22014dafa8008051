#pragma once
// Which releases a launcher built with trusted keys accepts: a manifest must
// carry a valid signature by one of the keys and say which release it is; its
// "release" must not be lower than the highest one accepted before from the
// same server, and when equal it must be the same manifest (its "expires"
// aside); its "expires" time must not have passed (a few minutes of clock
// difference allowed) nor lie further ahead than a renewal ever sets it.
#include <atomic>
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

enum class ReleaseVerdict {
  accepted,
  bad_signature,   // no valid signature by a trusted key, or no "release" in the signed text
  older_release,   // below the highest release accepted from this server
  reused_release,  // the number of the highest release, but another manifest
  expired,
  expiry_too_far,  // "expires" further ahead than kMaxValidity
  malformed,
  unreachable,     // the signature file did not come: no answer, a 5xx, a cancel or stop
};

// How far a manifest's "expires" may lie in the past.
constexpr std::chrono::minutes kExpirySkew{5};
// How far ahead a manifest's "expires" may lie (clock difference aside): a
// mirror frozen on a signed release can hold players on it for no longer. The
// publishing tool dates releases and renewals within the same bound.
constexpr std::chrono::days kMaxValidity{90};
// The whole signature request, redirects included.
constexpr int kSignatureDeadlineMs = 20000;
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

// Where the values of the top-level members named `name` of a JSON object
// text lie: [first, last) byte ranges, in order. False when the text is not a
// JSON object; escaped ASCII letters in a member name count as themselves.
bool top_level_value_spans(const std::string& text, const std::string& name,
                           std::vector<std::pair<size_t, size_t>>& spans);

// SHA-256 (hex) of a manifest's text with the values of its top-level
// "expires" members left out: what a renewal keeps, so one release number
// stands for one content however often it is renewed.
std::string release_content_digest(const std::string& manifest);

// "YYYY-MM-DDTHH:MM:SS" with optional fractional seconds and "Z" or an offset
// ("+HH:MM" / "-HH:MM"); 't' and 'z' may be lower case.
bool parse_rfc3339(const std::string& text, std::chrono::sys_seconds& out);
std::string format_rfc3339_utc(std::chrono::sys_seconds t);

// What a launcher accepted before from one server: the highest release and
// the content digests (release_content_digest) of the manifests accepted
// under that number. No digest: any manifest of that number is taken.
struct ReleaseFloor {
  uint64_t release = 0;
  std::vector<std::string> content_digests;
};

// A manifest whose signature verified: its release, the key that signed it
// and its content digest (the digest only once the release was judged).
struct SignedRelease {
  uint64_t release = 0;
  std::string key_id;
  std::string content_sha256;
};

// True when `signature_text` is a valid signature of `manifest` by a key of
// `anchor` and the signed text says which release it is; `key_id` and
// `members` then hold the key and the release members.
bool verify_signed_manifest(const TrustAnchor& anchor, const std::string& manifest,
                            const std::string& signature_text, std::string& key_id, ReleaseMembers& members);

// The decision for one manifest. `signature_text` is the body of the
// signature file, nullptr when none came. `out` is filled as far as the
// checks went: its key id once the signature verified, all of it on acceptance.
ReleaseVerdict judge_release(const TrustAnchor& anchor, const std::string& manifest,
                             const std::string* signature_text, const ReleaseFloor& floor,
                             std::chrono::system_clock::time_point now, SignedRelease& out);

// The result of the update cycle's check. `error` is the transport text of a
// signature file that did not come; `state_not_stored` is true when an
// accepted release could not be recorded (the player is told).
struct ReleaseCheck {
  ReleaseVerdict verdict = ReleaseVerdict::accepted;
  std::string error;
  bool state_not_stored = false;
};

// The whole check of the update cycle: fetches base_url +
// "/api/launcher/manifest.json.sig" (ended by `cancel`, `stop` and
// kSignatureDeadlineMs), judges the manifest against what was accepted from
// this server before (release_state.h), and records an accepted release.
// A 404 (or another 4xx) is a missing signature; no answer or a 5xx is
// `unreachable`.
ReleaseCheck check_signed_release(const TrustAnchor& anchor, const std::string& base_url,
                                  const std::string& manifest, const std::filesystem::path& config_dir,
                                  const std::filesystem::path& base_dir, const std::atomic<bool>* cancel,
                                  const std::atomic<bool>* stop);

}  // namespace varnholt
