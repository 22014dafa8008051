#pragma once
// The objects this launcher may hand to its neighbours: each one named by the
// SHA-256 of its bytes, entered by the update pipeline once it has checked the
// file against the signed manifest. The sharing server reaches the file system
// only through this table.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varnholt {

struct VerifiedObject {
  std::filesystem::path path;
  uint64_t size = 0;  // the size it had when it was checked
};

class VerifiedObjects {
 public:
  // Enters a checked file under its digest (64 lower-case hex digits). False,
  // with nothing entered, for a digest of another form or a file that is not a
  // regular file. Its present size is recorded; a file that later has another
  // size is not served.
  bool add(const std::string& sha256_hex, const std::filesystem::path& path);
  void remove(const std::string& sha256_hex);
  void clear();
  // Makes the table exactly `entries` (digest, file), each entered as add()
  // enters it. The generation rises only when the content changed, so that a
  // cycle that finds everything as before sends no new announcement.
  void assign(const std::vector<std::pair<std::string, std::filesystem::path>>& entries);
  std::optional<VerifiedObject> find(const std::string& sha256_hex) const;
  // The digests held, sorted.
  std::vector<std::string> digests() const;
  // Rises with every change, so that an announcement can be sent on change.
  uint64_t generation() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, VerifiedObject> objects_;
  uint64_t generation_ = 0;
};

// True for exactly 64 lower-case hexadecimal digits.
bool is_sha256_hex(const std::string& text);

}  // namespace varnholt
