#pragma once
// What a launcher with trusted keys remembers of the releases it accepted, so
// that no server can take it back to an older one.
//
// Two records, each enough on its own:
// - "release_state.json" in the configuration folder: per server origin and
//   signing key, the highest release accepted and the content digest of its
//   manifest. A launcher pointed at another server (or trusting other keys)
//   starts that server's count afresh. The file of an older launcher, one
//   number for every server ({"highest_release": N}), is still honoured: its
//   number is the floor of every server until a release is accepted from
//   one, which then keeps it.
// - a copy of the last accepted manifest and its signature in the launcher
//   folder, verified again with the trusted keys before it counts, so a
//   configuration folder that is lost, truncated or unwritable does not
//   silently open the way back.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/update/release_trust.h"

namespace varnholt {

struct ReleaseRecord {
  std::string origin;  // "http://127.0.0.1:8787"; empty: a number from an older launcher, any server
  std::string key_id;  // the signing key; empty: any trusted key
  uint64_t release = 0;
  std::string content_sha256;  // empty when not known
};

struct ReleaseState {
  std::vector<ReleaseRecord> records;
};

// "scheme://host:port" in lower case, the port always written; empty for a
// URL that is not http or https.
std::string server_origin(const std::string& base_url);

// Reads the state file. False when a file is there but cannot be read as a
// state (truncated, corrupt, unreadable); `out` is then empty. A missing file
// is an empty state.
bool load_release_state(const std::filesystem::path& config_dir, ReleaseState& out);
bool store_release_state(const std::filesystem::path& config_dir, const ReleaseState& state);

// The highest release of any record; 0 when none.
uint64_t load_highest_release(const std::filesystem::path& config_dir);

// What counts for a manifest from `origin` judged with `anchor`: the records
// of that origin (or of none) whose key is one of the anchor's (or none).
ReleaseFloor release_floor(const ReleaseState& state, const std::string& origin, const TrustAnchor& anchor);
// Adds the floor of `record` when it applies to `origin` and `anchor`.
void raise_floor(ReleaseFloor& floor, const ReleaseRecord& record, const std::string& origin,
                 const TrustAnchor& anchor);

// Records an accepted release. True when the state changed.
bool record_release(ReleaseState& state, const std::string& origin, const SignedRelease& accepted);
// Gives a record of an older launcher (no origin) to `origin`. True when
// there was one.
bool adopt_unplaced_records(ReleaseState& state, const std::string& origin);

// The copy of the last accepted release in the launcher folder.
bool keep_accepted_release(const std::filesystem::path& base_dir, const std::string& origin,
                           const std::string& manifest, const std::string& signature_text);
// The record the copy stands for, once its signature verifies with `anchor`
// (release 0 otherwise). `signature_text` receives the kept signature file.
ReleaseRecord kept_release(const std::filesystem::path& base_dir, const TrustAnchor& anchor,
                           std::string* signature_text = nullptr);

}  // namespace varnholt
