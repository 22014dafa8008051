#include "core/update/sources.h"

#include <algorithm>

namespace varnholt {

struct SourcePlanner::State {
  bool demoted = false;
  bool banned = false;  // sent wrong bytes: never asked again this cycle
  uint64_t bytes = 0;
  std::chrono::nanoseconds took{0};

  // Bytes per second measured so far; 0 while nothing was measured.
  double speed() const {
    const double secs = std::chrono::duration<double>(took).count();
    return bytes == 0 || secs <= 0 ? 0.0 : static_cast<double>(bytes) / secs;
  }
};

namespace {

// An object name is the lowercase hexadecimal SHA-256 of its bytes; anything
// else cannot be looked up on a mirror or a peer (and must never become part
// of a path there).
bool object_name(const std::string& sha256) {
  if (sha256.size() != 64) return false;
  for (char c : sha256) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool http_url(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

}  // namespace

SourcePlanner::SourcePlanner(std::vector<Source> sources) {
  for (Source& s : sources) {
    if (!http_url(s.base_url)) continue;  // nothing to ask there
    // A mirror's base is a folder: its objects lie below it.
    if (s.kind == SourceKind::mirror && s.base_url.back() != '/') s.base_url += '/';
    if (s.kind == SourceKind::peer) {
      while (!s.base_url.empty() && s.base_url.back() == '/') s.base_url.pop_back();
    }
    if (s.kind == SourceKind::origin) s.kind = SourceKind::mirror;  // the origin is each entry's own URL
    if (s.weight == 0) s.weight = 1;
    sources_.push_back(std::move(s));
  }
  state_.reserve(sources_.size() + 1);
  for (size_t i = 0; i <= sources_.size(); ++i) state_.push_back(std::make_unique<State>());
}

SourcePlanner::~SourcePlanner() = default;

std::vector<SourceChoice> SourcePlanner::candidates(const std::string& entry_url, const std::string& sha256) const {
  struct Ranked {
    SourceChoice choice;
    int group;  // 0 peers, 1 the origin, 2 mirrors
    uint32_t weight;
    double speed;
  };
  std::vector<Ranked> ranked;
  const bool named = object_name(sha256);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto add = [&](size_t id, SourceKind kind, std::string url, int group, uint32_t weight) {
      const State& st = *state_[id];
      if (st.banned) return;
      ranked.push_back({SourceChoice{id, kind, std::move(url), !st.demoted}, group, weight, st.speed()});
    };
    if (!entry_url.empty()) add(0, SourceKind::origin, entry_url, 1, 1);
    for (size_t i = 0; named && i < sources_.size(); ++i) {
      const Source& s = sources_[i];
      if (s.kind == SourceKind::peer) {
        if (s.holds && !s.holds->count(sha256)) continue;
        add(i + 1, s.kind, s.base_url + "/objects/" + sha256, 0, s.weight);
      } else {
        add(i + 1, s.kind, s.base_url + "objects/" + sha256.substr(0, 2) + "/" + sha256, 2, s.weight);
      }
    }
  }
  // Healthy before demoted; within each, by group, then the heavier and the
  // faster first (weight times measured speed once both are measured), the
  // listed order deciding among equals.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.choice.healthy != b.choice.healthy) return a.choice.healthy;
    if (a.group != b.group) return a.group < b.group;
    if (a.speed > 0 && b.speed > 0) return a.weight * a.speed > b.weight * b.speed;
    return a.weight > b.weight;
  });
  std::vector<SourceChoice> out;
  out.reserve(ranked.size());
  for (Ranked& r : ranked) out.push_back(std::move(r.choice));
  return out;
}

void SourcePlanner::demote(size_t id, SourceFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (id >= state_.size()) return;
  state_[id]->demoted = true;
  if (fault == SourceFault::wrong_bytes) state_[id]->banned = true;
}

void SourcePlanner::delivered(size_t id, uint64_t bytes, std::chrono::nanoseconds took) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (id >= state_.size()) return;
  state_[id]->bytes += bytes;
  state_[id]->took += took;
}

uint64_t SourcePlanner::bytes_from(SourceKind kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // What a source that sent wrong bytes delivered is not counted: none of
  // it may have been kept.
  uint64_t sum = kind == SourceKind::origin && !state_[0]->banned ? state_[0]->bytes : 0;
  for (size_t i = 0; i < sources_.size(); ++i) {
    if (sources_[i].kind == kind && !state_[i + 1]->banned) sum += state_[i + 1]->bytes;
  }
  return sum;
}

bool SourcePlanner::demoted(size_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return id < state_.size() && state_[id]->demoted;
}

}  // namespace varnholt
