#include "platform/folder_guard.h"

#include <functional>
#include <mutex>
#include <unordered_map>

namespace varnholt {

namespace {

using Char = std::filesystem::path::value_type;

constexpr bool is_separator(Char c) {
  return c == Char('/') || (std::filesystem::path::preferred_separator == Char('\\') && c == Char('\\'));
}

// The folder part of a path: everything before its last name.
template <class View>
View folder_of(View p) {
  size_t end = p.size();
  while (end > 0 && is_separator(p[end - 1])) --end;  // a trailing separator names no file
  while (end > 0 && !is_separator(p[end - 1])) --end;
  while (end > 1 && is_separator(p[end - 1])) --end;
  return p.substr(0, end);
}

}  // namespace

// Verdicts by folder, in shards so that the verification threads seldom meet
// on one lock.
struct FolderGuard::Memo {
  struct Hash {
    using is_transparent = void;
    size_t operator()(NativeView v) const { return std::hash<NativeView>{}(v); }
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(NativeView a, NativeView b) const { return a == b; }
  };
  struct Shard {
    std::mutex mutex;
    std::unordered_map<Native, FolderVerdict, Hash, Equal> verdicts;
  };
  static constexpr size_t kShards = 16;
  Shard shards[kShards];

  Shard& shard_of(NativeView folder, size_t& hash) {
    hash = Hash{}(folder);
    return shards[hash % kShards];
  }
  bool find(NativeView folder, FolderVerdict& out) {
    size_t h;
    Shard& s = shard_of(folder, h);
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.verdicts.find(folder);
    if (it == s.verdicts.end()) return false;
    out = it->second;
    return true;
  }
  void keep(NativeView folder, FolderVerdict v) {
    size_t h;
    Shard& s = shard_of(folder, h);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.verdicts.emplace(Native(folder), v);
  }
};

FolderGuard::FolderGuard(const std::filesystem::path& base_dir) : memo_(std::make_unique<Memo>()) {
  base_ = base_dir.native();
  while (base_.size() > 1 && is_separator(base_.back())) base_.pop_back();
  identify_base(base_dir);
}

FolderGuard::~FolderGuard() = default;

FolderVerdict FolderGuard::where(const std::filesystem::path& path) const {
  return folder_verdict(folder_of(NativeView(path.native())));
}

FolderVerdict FolderGuard::folder_verdict(NativeView folder) const {
  if (!base_identified_) return FolderVerdict::unknown;
  if (folder == NativeView(base_)) return FolderVerdict::inside;
  const bool under_base = folder.size() > base_.size() && folder.compare(0, base_.size(), base_) == 0 &&
                          (is_separator(folder[base_.size()]) || is_separator(base_.back()));
  if (!under_base) {
    // Not written as a path under the launcher folder: the nearest existing
    // folder is resolved whole.
    Native p(folder);
    while (step_of(p) == Step::missing) {
      const NativeView up = folder_of(NativeView(p));
      if (up.empty() || up.size() == p.size()) return FolderVerdict::unknown;
      p = Native(up);
    }
    return resolved_verdict(p);
  }
  FolderVerdict v;
  if (memo_->find(folder, v)) return v;
  // A folder lies where its parent lies unless it is a link itself; a name
  // that does not exist yet will be made as a plain folder in its parent.
  v = folder_verdict(folder_of(folder));
  if (v == FolderVerdict::inside) {
    const Native name(folder);
    if (step_of(name) == Step::link) v = resolved_verdict(name);
  }
  memo_->keep(folder, v);
  return v;
}

}  // namespace varnholt
