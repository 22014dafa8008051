/*
 * Keeps a list of relative file names in one folder and grows it by reading the old list back,
 * appending what is new and replacing the file in a single write. Names are UTF-8 in memory and
 * UTF-16LE on disk, so each update decodes the stored bytes and encodes every name again. The
 * recorder that takes a vector forwards to the one that takes a callback, where the merging
 * happens. A set of known names, filled from the old list and extended along the way, keeps each
 * name to one line. The steps share no lock, so two updates of the same folder must not overlap.
 */
#include "core/update/placed_files.h"

#include <fstream>
#include <iterator>
#include <unordered_set>

#include "platform/files.h"
#include "platform/text.h"

namespace varnholt {

namespace {

// UTF-8 (already checked: manifest paths are valid UTF-8) to UTF-16LE bytes.
// False on a malformed sequence.
bool append_utf16le(const std::string& utf8, std::string& out) {
  auto put = [&out](uint32_t unit) {
    out.push_back(static_cast<char>(unit & 0xff));
    out.push_back(static_cast<char>(unit >> 8));
  };
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    // The top bits of the lead byte give the sequence length: 0xE2 >> 4 is 14, so three bytes. A
    // stray continuation byte such as 0x85 matches no case and gets 0.
    const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > utf8.size()) return false;
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    for (int k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(utf8[i + k]);
      if ((c >> 6) != 2) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    // Smallest code point each length may carry, indexed by `len`. It refuses overlong forms: 0xC0
    // 0xAF decodes to 0x2F, below the 0x80 a two-byte sequence needs.
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    if (cp >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600; its upper ten bits (0x3D) give 0xD83D and its lower ten
      // (0x200) give 0xDE00.
      put(0xd800 + ((cp - 0x10000) >> 10));
      put(0xdc00 + ((cp - 0x10000) & 0x3ff));
    } else {
      put(cp);
    }
    i += len;
  }
  return true;
}

// One line of UTF-16LE code units back to UTF-8; false on an unpaired surrogate.
bool utf16_to_utf8(const std::u16string& units, std::string& out) {
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t cp = units[i];
    if (cp >= 0xdc00 && cp <= 0xdfff) return false;
    if (cp >= 0xd800 && cp <= 0xdbff) {
      // The end test comes first, so `units[i + 1]` is read only when it exists.
      if (i + 1 == units.size() || units[i + 1] < 0xdc00 || units[i + 1] > 0xdfff) return false;
      cp = 0x10000 + ((cp - 0xd800) << 10) + (units[++i] - 0xdc00);
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }
  return true;
}

// `dest` relative to `base_dir` with "/" between its components; empty when
// it does not lie under `base_dir`.
std::string relative_name(const std::filesystem::path& base_dir, const std::filesystem::path& dest) {
  // Purely lexical: the disk is not touched and links are not followed. With base "/g/app",
  // "/g/app/x/../data/a.bin" gives "data/a.bin".
  const std::filesystem::path rel = dest.lexically_normal().lexically_relative(base_dir.lexically_normal());
  if (rel.empty() || rel.is_absolute() || rel.has_root_name()) return {};
  std::string out;
  for (const std::filesystem::path& c : rel) {
    // A destination outside the base starts with "..", and the base itself yields ".".
    if (c.empty() || c == "." || c == "..") return {};
    if (!out.empty()) out += '/';
    out += path_to_utf8(c);
  }
  return out;
}

}  // namespace

std::vector<std::string> read_placed_files(const std::filesystem::path& base_dir) {
  std::ifstream in(base_dir / kPlacedFilesRecord, std::ios::binary);
  // A missing file leaves the stream failed, so this is empty and so is the result. The extra
  // parentheses keep the line from declaring a function.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::u16string line;
  auto finish = [&] {
    std::string utf8;
    if (!line.empty() && utf16_to_utf8(line, utf8)) out.push_back(std::move(utf8));
    // Cleared even when the line was refused, so its units do not run into the next name.
    line.clear();
  };
  // A lone last byte is half a unit and is ignored.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                (static_cast<unsigned char>(bytes[i + 1]) << 8));
    if (unit == u'\n') {
      finish();
    } else if (unit != u'\r') {
      line.push_back(unit);
    }
  }
  // Takes a last line that has no line feed after it.
  finish();
  return out;
}

bool record_placed_files(const std::filesystem::path& base_dir, const std::vector<std::filesystem::path>& dests,
                         std::string* error_out) {
  return record_placed_files(
      base_dir, dests.size(), [&](size_t i) { return dests[i]; }, error_out);
}

bool record_placed_files(const std::filesystem::path& base_dir, size_t count,
                         const std::function<std::filesystem::path(size_t)>& dest_of,
                         std::string* error_out) {
  std::vector<std::string> names = read_placed_files(base_dir);
  std::unordered_set<std::string> known(names.begin(), names.end());
  const size_t before = names.size();
  std::string bytes;
  for (const std::string& name : names) append_utf16le(name + "\r\n", bytes);  // read back: valid
  bool all = true;
  for (size_t i = 0; i < count; ++i) {
    std::string name = relative_name(base_dir, dest_of(i));
    if (name.empty() || known.count(name)) continue;
    // A name the record cannot hold (not UTF-8, only possible on Linux) is
    // left out; the others are still recorded.
    if (!append_utf16le(name + "\r\n", bytes)) {
      all = false;
      continue;
    }
    // Also catches a destination that comes twice in the same call; it must run before the name is
    // moved away.
    known.insert(name);
    names.push_back(std::move(name));
  }
  if (!all && error_out) *error_out = "a file name is not valid UTF-8";
  if (names.size() == before) return all;  // nothing new: the record stays as it is
  if (!write_file_atomically(base_dir / kPlacedFilesRecord, bytes, false)) {
    if (error_out) *error_out = "cannot write " + path_to_utf8(base_dir / kPlacedFilesRecord);
    return false;
  }
  return all;
}

}  // namespace varnholt
