#include "core/update/manifest_paths.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <thread>
#include <type_traits>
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
  std::string out(s);
  bool ascii = true;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      ascii = false;
      break;
    }
    if (u >= 'A' && u <= 'Z') c = static_cast<char>(u + 0x20);
  }
  if (ascii) return out;  // the usual case, without decoding
  out.clear();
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
  // Every device name is 3 to 7 bytes long ("con" to "conout$", "com¹").
  if (stem.size() < 3 || stem.size() > 7) return false;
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

namespace {

using Native = std::filesystem::path::string_type;
using Char = Native::value_type;
constexpr Char kSep = std::filesystem::path::preferred_separator;

// `base_dir`'s own text, then a separator where it ends in a name: what
// every destination under it begins with.
Native destination_prefix(const std::filesystem::path& base_dir) {
  Native out = base_dir.native();
  if (base_dir.has_filename()) out.push_back(kSep);
  return out;
}

// ASCII text as the platform's path characters without a copy, where they
// are the same type; empty where they are not.
template <class C>
std::basic_string_view<C> same_characters(const std::string& text) {
  if constexpr (std::is_same_v<C, char>) {
    return text;
  } else {
    return {};
  }
}

// manifest_destination's work, into a path text, after `prefix` (from
// destination_prefix). `out`'s room is reused.
bool join_destination(const Native& prefix, const std::string& normal_path, Native& out) {
  if (normal_path.empty()) return false;
  constexpr bool drive_letters = kSep == Char('\\');  // where "x:" names a root
  // The components in the platform's form: ASCII is the same characters on
  // every platform, anything else is converted.
  const bool ascii = std::all_of(normal_path.begin(), normal_path.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  Native converted;
  std::basic_string_view<Char> rel = ascii ? same_characters<Char>(normal_path) : std::basic_string_view<Char>();
  if (rel.empty()) {
    converted = ascii ? Native(normal_path.begin(), normal_path.end()) : path_from_utf8(normal_path).native();
    rel = converted;
  }
  // The result: the prefix, then the components, one separator between each
  // two. Each component must stay one plain name once the platform reads
  // it: not empty, not "." or "..", no separator and no root of its own
  // inside.
  out.assign(prefix);
  const size_t rel_start = out.size();
  out.reserve(out.size() + rel.size());
  size_t start = 0;
  for (;;) {
    size_t end = rel.find(Char('/'), start);
    if (end == std::basic_string_view<Char>::npos) end = rel.size();
    const size_t n = end - start;
    if (n == 0 || (rel[start] == Char('.') && (n == 1 || (n == 2 && rel[start + 1] == Char('.'))))) return false;
    for (size_t k = start; k < end; ++k) {
      const Char c = rel[k];
      if (c == kSep || (drive_letters && c == Char(':'))) return false;
    }
    if (out.size() > rel_start) out.push_back(kSep);
    out.append(rel.substr(start, n));
    if (end == rel.size()) break;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool manifest_destination(const std::filesystem::path& base_dir, const std::string& normal_path,
                          std::filesystem::path& dest) {
  Native out;
  if (!join_destination(destination_prefix(base_dir), normal_path, out)) return false;
  dest = std::move(out);
  return true;
}

ClientFileDestinations::ClientFileDestinations(const std::vector<ManifestEntry>& files,
                                               const std::filesystem::path& base_dir,
                                               const std::vector<std::string>& launcher_names)
    : files_(&files), base_(destination_prefix(base_dir)), kinds_(files.size(), kIgnored) {
  std::unordered_set<std::string> launcher_keys;
  for (const std::string& name : launcher_names) {
    for (const char* suffix : {"", ".new.exe", ".old.exe"}) launcher_keys.insert(folded(name + suffix));
  }
  // Each element on its own first (on several threads for a large
  // manifest): whether it names a destination, and the hash of its key. The
  // keys themselves are made again only where two hashes meet, so a large
  // manifest holds no second copy of its paths.
  std::vector<uint64_t> hashes(files.size());
  auto key_of = [&](size_t i) { return manifest_destination_key(normal_manifest_path(files[i].path)); };
  // Each range's respelled elements, in order; the ranges follow each other.
  using Respelled = std::vector<std::pair<uint32_t, std::string>>;
  auto one = [&](size_t i, Native& scratch, Respelled& respelled) {
    const ManifestEntry& e = files[i];
    if (e.path.empty() || e.url.empty()) return;
    std::string normal = normal_manifest_path(e.path);
    if (normal.empty()) return;
    const std::string key = manifest_destination_key(normal);
    if (launcher_keys.count(key)) return;
    if (!join_destination(base_, normal, scratch)) return;
    if (normal == e.path) {
      kinds_[i] = kAsWritten;
    } else {
      kinds_[i] = kRespelled;
      respelled.emplace_back(static_cast<uint32_t>(i), std::move(normal));
    }
    hashes[i] = std::hash<std::string>{}(key);
  };
  auto range = [&](size_t from, size_t to, Respelled& respelled) {
    Native scratch;
    for (size_t i = from; i < to; ++i) one(i, scratch, respelled);
  };
  constexpr size_t kPerThread = 20000;
  const size_t threads = std::min<size_t>(static_cast<size_t>(verification_workers()), files.size() / kPerThread);
  std::vector<Respelled> helper_respelled(threads > 1 ? threads - 1 : 0);
  std::vector<std::thread> helpers;
  size_t done_from = 0;  // the caller's own share starts here
  if (threads > 1) {
    const size_t share = files.size() / threads;
    for (size_t t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(range, (t - 1) * share, t * share, std::ref(helper_respelled[t - 1]));
        done_from = t * share;
      } catch (const std::exception&) {
        break;  // the caller does the rest
      }
    }
  }
  Respelled own;
  range(done_from, files.size(), own);
  for (auto& h : helpers) h.join();
  for (Respelled& r : helper_respelled) {
    std::move(r.begin(), r.end(), std::back_inserter(respelled_));
    Respelled().swap(r);
  }
  std::move(own.begin(), own.end(), std::back_inserter(respelled_));
  // Then in order: the last element naming a destination wins. An open
  // table of element numbers (plus one; 0 is a free slot), at most half full.
  // 32 bits are plenty: a manifest within its size cap holds far fewer
  // elements.
  size_t slots = 16;
  while (slots < files.size() * 2) slots *= 2;
  std::vector<uint32_t> table(slots, 0);
  for (size_t i = 0; i < files.size(); ++i) {
    if (kinds_[i] == kIgnored) continue;
    std::string key;  // made only when another element has the same hash
    for (size_t s = hashes[i] & (slots - 1);; s = (s + 1) & (slots - 1)) {
      if (table[s] == 0) {
        table[s] = static_cast<uint32_t>(i + 1);
        break;
      }
      const size_t j = table[s] - 1;
      if (hashes[j] != hashes[i]) continue;
      if (key.empty()) key = key_of(i);
      if (key_of(j) != key) continue;
      kinds_[j] = kIgnored;  // an earlier element for the same file
      table[s] = static_cast<uint32_t>(i + 1);
      break;
    }
  }
}

bool ClientFileDestinations::name(size_t i, Native& out) const {
  if (kinds_[i] == kIgnored) return false;
  if (kinds_[i] == kAsWritten) return join_destination(base_, (*files_)[i].path, out);
  const auto it = std::lower_bound(respelled_.begin(), respelled_.end(), i,
                                   [](const std::pair<uint32_t, std::string>& r, size_t n) { return r.first < n; });
  return it != respelled_.end() && it->first == i && join_destination(base_, it->second, out);
}

std::filesystem::path ClientFileDestinations::path(size_t i) const {
  Native out;
  if (!name(i, out)) return {};
  return std::filesystem::path(std::move(out));
}

std::vector<std::filesystem::path> client_file_destinations(const std::vector<ManifestEntry>& files,
                                                            const std::filesystem::path& base_dir,
                                                            const std::vector<std::string>& launcher_names) {
  const ClientFileDestinations dests(files, base_dir, launcher_names);
  std::vector<std::filesystem::path> out;
  out.reserve(dests.size());
  for (size_t i = 0; i < dests.size(); ++i) out.push_back(dests.path(i));
  return out;
}

}  // namespace varnholt
