/*
 * Keeps a table from digest to file path and size, with a counter that tells callers when it may
 * have changed. One mutex guards both, and lookups hand out copies, so no caller holds a reference
 * into the table. Nothing here hashes a file: whoever calls add vouches that the content matches.
 */
#include "lan/verified_objects.h"

#include <algorithm>
#include <system_error>

namespace varnholt {

// Upper-case digits are refused, so one digest cannot be stored under two spellings.
bool is_sha256_hex(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool VerifiedObjects::add(const std::string& sha256_hex, const std::filesystem::path& path) {
  if (!is_sha256_hex(sha256_hex)) return false;
  std::error_code ec;
  // The disk is queried before the lock is taken, so a slow one does not hold up lookups. A
  // missing file gives false, not an exception.
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  objects_[sha256_hex] = VerifiedObject{path, size};
  // Counts replacements too: from 5, adding a known digest again gives 6, removing an absent one
  // stays at 6, and clearing three entries gives 7.
  ++generation_;
  return true;
}

void VerifiedObjects::remove(const std::string& sha256_hex) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (objects_.erase(sha256_hex) > 0) ++generation_;
}

void VerifiedObjects::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tested before the clear, which would make the table look empty in every case.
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
  // Sorts the private copy, so the lock is already free.
  std::sort(out.begin(), out.end());
  return out;
}

uint64_t VerifiedObjects::generation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

}  // namespace varnholt
