#pragma once
// The places a client file's bytes can come from in one update cycle: the
// entry's own URL (the origin), the mirrors the signed manifest names, and
// neighbours on the local network. None of them is trusted: what any of them
// sends is kept only when it hashes to the manifest's digest (and a chunk to
// its index's). The planner orders the sources for each object, hands out the
// ranges of a large file, and remembers for the rest of the cycle which
// sources failed, so the cycle asks for a file and never needs to know where
// its bytes came from.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace varnholt {

// A file of this size or more is split into ranges fetched from several
// healthy sources at once.
constexpr uint64_t kMultiSourceMinBytes = 64ull << 20;

enum class SourceKind { origin, mirror, peer };

struct Source {
  SourceKind kind = SourceKind::mirror;
  // mirror: the base the publisher's tree lies under; an object is
  //   `base_url` + "objects/<first two hex>/<sha256>", as on the origin.
  // peer: "http://<local address>:<port>"; an object is `base_url` + "/objects/<sha256>".
  std::string base_url;
  uint32_t weight = 1;  // a mirror's share of the work among equals (from the manifest)
  // What a peer announced it holds; null: the source is asked for anything.
  std::shared_ptr<const std::unordered_set<std::string>> holds;
};

// Why a source is set aside for the rest of the cycle.
enum class SourceFault {
  refused,       // no connection, a reset before any byte
  server_error,  // 5xx
  not_found,     // 404 (or another refusal of the object)
  stalled,       // nothing delivered for a few seconds
  bad_range,     // a Range answered with other bytes than asked
  wrong_bytes,   // a body or range whose digest fails: never asked again this cycle
};

// One place to ask for one object.
struct SourceChoice {
  size_t id = 0;  // 0 is the origin (the entry's own URL); others index the planner's sources + 1
  SourceKind kind = SourceKind::origin;
  std::string url;
  bool healthy = true;  // not demoted in this cycle
};

// Shared by the download workers of one cycle; every member is thread-safe.
class SourcePlanner {
 public:
  // `sources`: mirrors and peers; the origin is each entry's own URL.
  explicit SourcePlanner(std::vector<Source> sources = {});
  ~SourcePlanner();
  SourcePlanner(const SourcePlanner&) = delete;
  SourcePlanner& operator=(const SourcePlanner&) = delete;

  // The places to try for the object `sha256` whose entry names `entry_url`,
  // best first: peers that hold it, then the entry's own URL, then the mirrors
  // (by weight and measured speed). Demoted sources come after the healthy
  // ones; one that sent wrong bytes is left out. A planner without sources
  // gives the entry's own URL alone, so a manifest without mirrors makes
  // exactly today's requests.
  std::vector<SourceChoice> candidates(const std::string& entry_url, const std::string& sha256) const;

  void demote(size_t id, SourceFault fault);
  // Bytes a source delivered (kept or not) and the time they took; faster
  // sources are preferred and take more ranges of a large file.
  void delivered(size_t id, uint64_t bytes, std::chrono::nanoseconds took);

  // Bytes delivered by each kind of source in this cycle (the finished status
  // names what came from the local network), leaving out every source that
  // sent wrong bytes.
  uint64_t bytes_from(SourceKind kind) const;

  // How many sources besides the origin the planner holds.
  size_t size() const { return sources_.size(); }
  // Set aside for the rest of the cycle (demoted or left out).
  bool demoted(size_t id) const;

 private:
  struct State;
  std::vector<Source> sources_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<State>> state_;  // [0] the origin, then one per source
};

}  // namespace varnholt
