/*
 * Keeps a mutex-guarded table from digest to file path and size, with a counter that tells pollers
 * when it changed. Both ways in, single and bulk, pass through the same entry check, which looks
 * at the digest's form and the file's type but does not hash the bytes. Lookups hand out copies,
 * so callers hold nothing that needs the lock.
 */
#include "core/update/verified_objects.h"

#include <algorithm>
#include <system_error>

namespace varnholt {

bool is_sha256_hex(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

// The entry a checked file makes: none for a digest of another form or a path
// that is not a regular file.
std::optional<VerifiedObject> entry_for(const std::string& sha256_hex, const std::filesystem::path& path) {
  if (!is_sha256_hex(sha256_hex)) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const uint64_t size = std::filesystem::file_size(path, ec);
  // The file can vanish after the type check; file_size then sets ec and returns a value that must
  // not be stored.
  if (ec) return std::nullopt;
  return VerifiedObject{path, size};
}

}  // namespace

bool VerifiedObjects::add(const std::string& sha256_hex, const std::filesystem::path& path) {
  // Disk queries run before the lock is taken, so a slow disk does not hold up readers.
  std::optional<VerifiedObject> entry = entry_for(sha256_hex, path);
  if (!entry) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  objects_[sha256_hex] = std::move(*entry);
  ++generation_;
  return true;
}

void VerifiedObjects::assign(const std::vector<std::pair<std::string, std::filesystem::path>>& entries) {
  std::unordered_map<std::string, VerifiedObject> next;
  next.reserve(entries.size());
  for (const auto& [digest, path] : entries) {
    // Rejected pairs are skipped; for a repeated digest the last accepted pair wins.
    if (std::optional<VerifiedObject> entry = entry_for(digest, path)) next[digest] = std::move(*entry);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Equal counts make the one-way check enough: {a, b} against {a, c} fails at b.
  const bool same = next.size() == objects_.size() && std::all_of(next.begin(), next.end(), [&](const auto& kv) {
                      auto it = objects_.find(kv.first);
                      return it != objects_.end() && it->second.path == kv.second.path &&
                             it->second.size == kv.second.size;
                    });
  if (same) return;
  // The old table is destroyed with next, after the later-declared lock is released.
  objects_.swap(next);
  ++generation_;
}

void VerifiedObjects::remove(const std::string& sha256_hex) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (objects_.erase(sha256_hex) > 0) ++generation_;
}

void VerifiedObjects::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!objects_.empty()) ++generation_;
  objects_.clear();
}

std::optional<VerifiedObject> VerifiedObjects::find(const std::string& sha256_hex) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = objects_.find(sha256_hex);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> VerifiedObjects::digests() const {
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out.reserve(objects_.size());
    for (const auto& [digest, object] : objects_) out.push_back(digest);
  }
  // Hash map order is unspecified, so sorting gives a stable list; it works on the local copy,
  // outside the lock.
  std::sort(out.begin(), out.end());
  return out;
}

uint64_t VerifiedObjects::generation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

}  // namespace varnholt
