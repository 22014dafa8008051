#pragma once
// What the backend asks of local-network sharing. The sharing itself (the
// object server and discovery, src/lan/) is built above the core; a launcher
// that shares attaches it to its backend with attach_lan_sharing before
// start_background. A backend without it never opens a socket for sharing and
// asks no neighbour.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/update/sources.h"

namespace varnholt {

// The state sharing should be in, as the backend sees it.
struct LanWanted {
  bool enabled = false;       // the setting
  std::string release;        // the release installed here (its asset version)
  bool game_running = false;  // serving pauses while the game runs
  uint64_t upload_bytes_per_second = 0;  // 0 = no limit
  bool operator==(const LanWanted&) const = default;
};

struct LanLink {
  // Brings sharing in line with `wanted`; true once it is (false: a socket
  // could not be had, asked again a little later). Called from the backend's
  // sharing thread only.
  std::function<bool(const LanWanted&)> apply;
  // The neighbours heard on the local network, as sources for one update
  // cycle, each with what it announced it holds. Called from the sync thread.
  std::function<std::vector<Source>()> peers;
  // Keeps alive what the two functions use; released after the backend's
  // threads have ended.
  std::shared_ptr<void> owner;
};

}  // namespace varnholt
