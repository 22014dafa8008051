/*
 * Works out the lowest release a server may still offer, and keeps the two records that answer
 * rests on: a JSON state file and a copy of the last accepted manifest. For a check, the state is
 * loaded and folded into a floor by `release_floor`, then the record from `kept_release` is added
 * with `raise_floor`. After a release is accepted, unplaced records are adopted, the new one is
 * recorded, and both stores are written. The kept copy goes back through the signature check on
 * each read, while the state file is checked only for its shape.
 */
#include "core/update/release_state.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "core/request_limits.h"
#include "net/http_client.h"
#include "platform/files.h"

namespace varnholt {

namespace {

using Json = nlohmann::json;

constexpr const char* kStateFile = "release_state.json";
// The kept copy: the manifest's exact bytes, and beside them its origin and
// signature file.
constexpr const char* kKeptFolder = ".varnholt_release";
constexpr const char* kKeptManifest = "manifest.json";
constexpr const char* kKeptRecord = "accepted.json";
// The state holds a few records per server; anything much larger is not ours.
constexpr uint64_t kMaxStateFile = 1 * kMiB;

// A missing path is a success with `present` false, so callers can tell "nothing there" from
// "there but unusable". The link itself is looked at, so a link whose target is gone still counts
// as present.
bool read_small_file(const std::filesystem::path& path, uint64_t limit, std::string& out, bool& present) {
  present = false;
  uint64_t size = 0;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return true;
  present = true;
  // The size is tested before any byte is read, so an oversized file never fills memory.
  if (!regular_file_size(path, size) || size > limit) return false;
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return static_cast<bool>(f) || f.eof();
}

bool key_trusted(const TrustAnchor& anchor, const std::string& key_id) {
  return std::any_of(anchor.keys.begin(), anchor.keys.end(), [&](const PublicKey& k) { return k.key_id == key_id; });
}

// Changes only ASCII letters, so the result does not depend on the locale.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::string server_origin(const std::string& base_url) {
  const CrackedUrl u = crack_url(base_url);
  if (!u.ok) return {};
  const std::string host = u.host.find(':') != std::string::npos ? "[" + lower(u.host) + "]" : lower(u.host);
  return std::string(u.https ? "https://" : "http://") + host + ":" + std::to_string(u.port);
}

bool load_release_state(const std::filesystem::path& config_dir, ReleaseState& out) {
  out = ReleaseState{};
  std::string text;
  bool present = false;
  if (!read_small_file(config_dir / kStateFile, kMaxStateFile, text, present)) return false;
  if (!present) return true;
  // Parsing with exceptions off turns bad text into a discarded value, which the object test on
  // the next line refuses.
  const Json doc = Json::parse(text, nullptr, false);
  if (!doc.is_object()) return false;
  auto servers = doc.find("servers");
  if (servers == doc.end()) {
    // An older launcher's file: one number for every server.
    auto it = doc.find("highest_release");
    if (it == doc.end() || !it->is_number_unsigned()) return false;
    // The empty origin and key make this record apply to every server and every trusted key. A
    // stored 0 means nothing was accepted yet and adds no record.
    if (it->get<uint64_t>() > 0) out.records.push_back(ReleaseRecord{"", "", it->get<uint64_t>(), ""});
    return true;
  }
  if (!servers->is_array()) return false;
  for (const Json& s : *servers) {
    if (!s.is_object()) return false;
    ReleaseRecord r;
    auto origin = s.find("origin"), key = s.find("key_id"), release = s.find("release"),
         digest = s.find("content_sha256");
    // Only the digest may be absent, and it then stays empty. A negative or fractional release is
    // not an unsigned number and fails here.
    if (origin == s.end() || !origin->is_string() || key == s.end() || !key->is_string() || release == s.end() ||
        !release->is_number_unsigned() || (digest != s.end() && !digest->is_string())) {
      out = ReleaseState{};
      return false;
    }
    r.origin = origin->get<std::string>();
    r.key_id = key->get<std::string>();
    r.release = release->get<uint64_t>();
    if (digest != s.end()) r.content_sha256 = digest->get<std::string>();
    out.records.push_back(std::move(r));
  }
  return true;
}

bool store_release_state(const std::filesystem::path& config_dir, const ReleaseState& state) {
  Json servers = Json::array();
  uint64_t highest = 0;
  for (const ReleaseRecord& r : state.records) {
    servers.push_back(
        {{"origin", r.origin}, {"key_id", r.key_id}, {"release", r.release}, {"content_sha256", r.content_sha256}});
    // The old format has one number for all servers, so it gets the largest: records at 7 and 12
    // write 12. `load_release_state` ignores it whenever "servers" is there.
    highest = std::max(highest, r.release);
  }
  // "highest_release" is what older launchers read, should one run again.
  const Json doc = {{"highest_release", highest}, {"servers", servers}};
  std::error_code ec;
  // An error here is not looked at, because without the folder the write below fails and reports
  // it.
  std::filesystem::create_directories(config_dir, ec);
  return write_file_atomically(config_dir / kStateFile, doc.dump(2) + "\n", false);
}

// Takes the maximum over all origins and keys, so this is an overall figure and not the floor of
// one server; `release_floor` gives that.
uint64_t load_highest_release(const std::filesystem::path& config_dir) {
  ReleaseState state;
  load_release_state(config_dir, state);
  uint64_t highest = 0;
  for (const ReleaseRecord& r : state.records) highest = std::max(highest, r.release);
  return highest;
}

// The floor only rises, and the order of the records does not matter. Records 5 with digest A, 7
// without a digest and 7 with digest B leave release 7 and the digest list {B}.
void raise_floor(ReleaseFloor& floor, const ReleaseRecord& r, const std::string& origin, const TrustAnchor& anchor) {
  // 0 stands for no record, which is what `kept_release` returns when its copy does not count.
  if (r.release == 0) return;
  if (!r.origin.empty() && r.origin != origin) return;
  if (!r.key_id.empty() && !key_trusted(anchor, r.key_id)) return;
  if (r.release > floor.release) {
    floor.release = r.release;
    // These digests belong to the lower number and say nothing about the new one. The record that
    // raised the floor then meets the equality test below and adds its own digest.
    floor.content_digests.clear();
  }
  if (r.release == floor.release) {
    // A record without a digest takes any manifest of its number; one that
    // has a digest narrows it. Known digests are kept together.
    if (!r.content_sha256.empty() &&
        std::find(floor.content_digests.begin(), floor.content_digests.end(), r.content_sha256) ==
            floor.content_digests.end()) {
      floor.content_digests.push_back(r.content_sha256);
    }
  }
}

ReleaseFloor release_floor(const ReleaseState& state, const std::string& origin, const TrustAnchor& anchor) {
  ReleaseFloor floor;
  for (const ReleaseRecord& r : state.records) raise_floor(floor, r, origin, anchor);
  return floor;
}

bool record_release(ReleaseState& state, const std::string& origin, const SignedRelease& accepted) {
  for (ReleaseRecord& r : state.records) {
    // There is one record for each pair of origin and key, so a change of signing key starts a
    // second record instead of overwriting the first.
    if (r.origin != origin || r.key_id != accepted.key_id) continue;
    if (r.release > accepted.release) return false;
    if (r.release == accepted.release && r.content_sha256 == accepted.content_sha256) return false;
    // Reached by a higher number, or by the same number with another digest, as when the old
    // record had none.
    r.release = accepted.release;
    r.content_sha256 = accepted.content_sha256;
    return true;
  }
  state.records.push_back(ReleaseRecord{origin, accepted.key_id, accepted.release, accepted.content_sha256});
  return true;
}

bool adopt_unplaced_records(ReleaseState& state, const std::string& origin) {
  bool changed = false;
  for (ReleaseRecord& r : state.records) {
    if (r.origin.empty()) {
      // The key stays empty, so `record_release` does not match this record to an accepted key and
      // adds its own beside it. The old number goes on as a floor for this origin under any
      // trusted key.
      r.origin = origin;
      changed = true;
    }
  }
  return changed;
}

bool keep_accepted_release(const std::filesystem::path& base_dir, const std::string& origin,
                           const std::string& manifest, const std::string& signature_text) {
  const std::filesystem::path dir = base_dir / kKeptFolder;
  std::error_code ec;
  // A folder that cannot be made shows up as a failed write below. If the manifest write fails,
  // the record is not written either.
  std::filesystem::create_directories(dir, ec);
  // The manifest first: a record naming a manifest it does not match fails
  // its verification and counts for nothing, never for a wrong release.
  return write_file_atomically(dir / kKeptManifest, manifest, false) &&
         write_file_atomically(dir / kKeptRecord,
                               Json{{"origin", origin}, {"signature", signature_text}}.dump() + "\n", false);
}

ReleaseRecord kept_release(const std::filesystem::path& base_dir, const TrustAnchor& anchor,
                           std::string* signature_text) {
  const std::filesystem::path dir = base_dir / kKeptFolder;
  std::string record_text, manifest;
  bool present = false;
  // Absent and unreadable are treated alike: the empty record has release 0 and raises no floor.
  if (!read_small_file(dir / kKeptRecord, kMaxStateFile, record_text, present) || !present) return {};
  const Json record = Json::parse(record_text, nullptr, false);
  if (!record.is_object() || !record.contains("origin") || !record["origin"].is_string() ||
      !record.contains("signature") || !record["signature"].is_string()) {
    return {};
  }
  if (!read_small_file(dir / kKeptManifest, kManifestMaxBytes, manifest, present) || !present) return {};
  const std::string sig = record["signature"].get<std::string>();
  // No floor and no clock: the copy stands for what was accepted, expired
  // since or not.
  std::string key_id;
  ReleaseMembers members;
  if (!verify_signed_manifest(anchor, manifest, sig, key_id, members)) return {};
  // Set only once the copy has verified, so a caller's empty string stays empty for a copy that
  // does not count.
  if (signature_text) *signature_text = sig;
  // The release number and the digest are worked out again from the verified manifest, not read
  // from the record beside it.
  return ReleaseRecord{record["origin"].get<std::string>(), key_id, members.release,
                       release_content_digest(manifest)};
}

}  // namespace varnholt
