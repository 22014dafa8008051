#pragma once
// Which files a manifest may write. The rules are the same on every build, so
// one manifest installs the same files on Windows and on Linux: a name that
// Windows cannot hold (or holds as another name) is ignored everywhere.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varnholt {

struct ManifestEntry;

// The normal form of a manifest path: its components joined with "/", with
// "\" read as a separator and empty and "." components dropped. Empty when
// the path cannot name a file inside the launcher folder:
// - empty, or naming a folder ("", ".", "a/", "a/.");
// - a root of its own: a leading "/" or "\" (also "\\server\share", "\\?\",
//   "\\.\"), or a ":" anywhere (drive letters, "C:" without a slash, NTFS
//   streams such as "co:lon.txt");
// - a ".." component;
// - a character Windows refuses in a name: < > " | ? * or a control
//   character (NUL included), or text that is not valid UTF-8;
// - a component ending in "." or " ", or a reserved device name as a
//   component, with or without an extension, in any letter case (CON, PRN,
//   AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, also with the superscript
//   digits ¹²³).
std::string normal_manifest_path(std::string_view path);

inline bool manifest_path_is_safe(std::string_view path) { return !normal_manifest_path(path).empty(); }

// What makes two normal paths one destination: Windows compares names without
// letter case, and so does every build here, so that a manifest naming
// "Data/A.pak" and "data/a.pak" installs one file everywhere.
std::string manifest_destination_key(std::string_view normal_path);

// `base_dir` joined with the components of `normal_path` (from
// normal_manifest_path), into `dest`. The result itself is checked as well:
// false unless every component joins as a plain name and `dest` lies under
// `base_dir` component by component.
bool manifest_destination(const std::filesystem::path& base_dir, const std::string& normal_path,
                          std::filesystem::path& dest);

// The client files of a manifest, one per destination. For each element of
// `files` in order: its destination, or an empty path when the element is
// ignored. Ignored: an empty "path" or "url", a path that is not safe, a
// destination that is the running launcher by any spelling (each name of
// `launcher_names`, with or without ".new.exe" / ".old.exe"), and an element
// whose destination a later element names again (the last occurrence wins).
std::vector<std::filesystem::path> client_file_destinations(const std::vector<ManifestEntry>& files,
                                                            const std::filesystem::path& base_dir,
                                                            const std::vector<std::string>& launcher_names);

// The same destinations, held for a large manifest without a text of their
// own: the folder's text is kept once, an element whose "path" is already in
// normal form (the usual case) is only marked as such, and only the other
// elements keep their normal form. Each destination is joined again where it
// is used, with the checks of manifest_destination. The entries' "path"
// texts must stay as they are while this is used.
class ClientFileDestinations {
 public:
  ClientFileDestinations(const std::vector<ManifestEntry>& files, const std::filesystem::path& base_dir,
                         const std::vector<std::string>& launcher_names);

  size_t size() const { return kinds_.size(); }
  bool ignored(size_t i) const { return kinds_[i] == kIgnored; }
  // Element i's destination as client_file_destinations gives it: empty
  // when the element is ignored.
  std::filesystem::path path(size_t i) const;
  // The same as a path text into `out`; false (and `out` unspecified) when
  // the element is ignored.
  bool name(size_t i, std::filesystem::path::string_type& out) const;

 private:
  enum Kind : unsigned char { kIgnored, kAsWritten, kRespelled };

  const std::vector<ManifestEntry>* files_;
  std::filesystem::path::string_type base_;  // the folder's own text, then a separator where it ends in a name
  std::vector<unsigned char> kinds_;         // a Kind per element
  // The normal form of each element spelled otherwise ("./a", "a\b"), by
  // element number, in increasing order.
  std::vector<std::pair<uint32_t, std::string>> respelled_;
};

}  // namespace varnholt
