#include "core/update/manifest_paths.h"

#include <algorithm>
#include <cstdint>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/update/manifest.h"
#include "core/update/ordered_checks.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace varnholt {

namespace {

// Lower case for the letters a file name of this game can be expected to hold:
// Latin (with the Lithuanian letters), Greek and Cyrillic.
uint32_t fold_case(uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;
  if ((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14A && cp <= 0x177)) return cp | 1;
  if ((cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E)) return (cp & 1) ? cp + 1 : cp;
  if (cp == 0x178) return 0xFF;
  if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) return cp + 0x20;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;
  return cp;
}

std::string folded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  uint32_t cp = 0;
  while (i < s.size()) {
    if (!next_utf8_code_point(s, i, cp)) {
      out.push_back(s[i++]);  // not reached for normal paths, which are valid UTF-8
      continue;
    }
    append_utf8(out, fold_case(cp));
  }
  return out;
}

bool is_device_name(std::string_view component) {
  // The device is named by the part before the first dot, trailing spaces
  // dropped: "nul.txt" and "Com1 .log" are devices too.
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const std::string name = folded(stem);
  if (name == "con" || name == "prn" || name == "aux" || name == "nul" || name == "conin$" || name == "conout$") {
    return true;
  }
  if (name.size() < 4 || (name.compare(0, 3, "com") != 0 && name.compare(0, 3, "lpt") != 0)) return false;
  const std::string_view digit = std::string_view(name).substr(3);
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" || digit == "\xC2\xB2" ||
         digit == "\xC2\xB3";
}

bool component_is_safe(std::string_view c) {
  if (c == ".." || c.back() == '.' || c.back() == ' ') return false;
  size_t i = 0;
  uint32_t cp = 0;
  while (i < c.size()) {
    if (!next_utf8_code_point(c, i, cp)) return false;
    if (cp < 0x20 || cp == ':' || cp == '<' || cp == '>' || cp == '"' || cp == '|' || cp == '?' || cp == '*') {
      return false;
    }
  }
  return !is_device_name(c);
}

}  // namespace

std::string normal_manifest_path(std::string_view path) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return {};
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t end = path.find_first_of("/\\", start);
    const bool last = end == std::string_view::npos;
    if (last) end = path.size();
    const std::string_view c = path.substr(start, end - start);
    if (c.empty() || c == ".") {
      if (last) return {};  // "a/" and "a/." name a folder
    } else {
      if (!component_is_safe(c)) return {};
      if (!out.empty()) out.push_back('/');
      out.append(c);
    }
    if (last) break;
    start = end + 1;
  }
  return out;
}

std::string manifest_destination_key(std::string_view normal_path) { return folded(normal_path); }

bool manifest_destination(const std::filesystem::path& base_dir, const std::string& normal_path,
                          std::filesystem::path& dest) {
  if (normal_path.empty()) return false;
  using Native = std::filesystem::path::string_type;
  constexpr auto sep = std::filesystem::path::preferred_separator;
  // What joining must give: base_dir's own text, a separator where base_dir
  // ends in a name, then the components, one separator between each two.
  Native expected = base_dir.native();
  if (base_dir.has_filename()) expected.push_back(sep);
  const size_t rel_start = expected.size();
  std::filesystem::path out = base_dir;
  size_t start = 0;
  for (;;) {
    size_t end = normal_path.find('/', start);
    if (end == std::string::npos) end = normal_path.size();
    const std::filesystem::path c = path_from_utf8(std::string_view(normal_path).substr(start, end - start));
    // Each component must stay one plain name once the platform reads it.
    if (c.empty() || c.has_root_name() || c.has_root_directory() || c.filename() != c || c == "." || c == "..") {
      return false;
    }
    if (expected.size() > rel_start) expected.push_back(sep);
    expected += c.native();
    out /= c;
    if (end == normal_path.size()) break;
    start = end + 1;
  }
  // The result itself: exactly base_dir's text followed by the components.
  if (out.native() != expected) return false;
  dest = std::move(out);
  return true;
}

std::vector<std::filesystem::path::string_type> client_file_destination_names(
    const std::vector<ManifestEntry>& files, const std::filesystem::path& base_dir,
    const std::vector<std::string>& launcher_names) {
  std::unordered_set<std::string> launcher_keys;
  for (const std::string& name : launcher_names) {
    for (const char* suffix : {"", ".new.exe", ".old.exe"}) launcher_keys.insert(folded(name + suffix));
  }
  // Each element on its own first (on several threads for a large
  // manifest): its destination and its key, or nothing when it is ignored.
  std::vector<std::filesystem::path::string_type> out(files.size());
  std::vector<std::string> keys(files.size());
  auto one = [&](size_t i, std::filesystem::path& dest) {
    const ManifestEntry& e = files[i];
    if (e.path.empty() || e.url.empty()) return;
    const std::string normal = normal_manifest_path(e.path);
    if (normal.empty()) return;
    std::string key = manifest_destination_key(normal);
    if (launcher_keys.count(key)) return;
    if (!manifest_destination(base_dir, normal, dest)) return;
    out[i] = dest.native();
    keys[i] = std::move(key);
  };
  auto range = [&](size_t from, size_t to) {
    std::filesystem::path dest;
    for (size_t i = from; i < to; ++i) one(i, dest);
  };
  constexpr size_t kPerThread = 20000;
  const size_t threads = std::min<size_t>(static_cast<size_t>(verification_workers()), files.size() / kPerThread);
  std::vector<std::thread> helpers;
  size_t done_from = 0;  // the caller's own share starts here
  if (threads > 1) {
    const size_t share = files.size() / threads;
    for (size_t t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(range, (t - 1) * share, t * share);
        done_from = t * share;
      } catch (const std::exception&) {
        break;  // the caller does the rest
      }
    }
  }
  range(done_from, files.size());
  for (auto& h : helpers) h.join();
  // Then in order: the last element naming a destination wins.
  std::unordered_map<std::string, size_t> last_of_key;
  last_of_key.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (out[i].empty()) continue;
    auto [it, fresh] = last_of_key.try_emplace(std::move(keys[i]), i);
    if (!fresh) {
      out[it->second] = {};  // an earlier element for the same file
      it->second = i;
    }
  }
  return out;
}

std::vector<std::filesystem::path> client_file_destinations(const std::vector<ManifestEntry>& files,
                                                            const std::filesystem::path& base_dir,
                                                            const std::vector<std::string>& launcher_names) {
  std::vector<std::filesystem::path> out;
  for (auto& name : client_file_destination_names(files, base_dir, launcher_names)) out.emplace_back(std::move(name));
  return out;
}

}  // namespace varnholt
