#pragma once
// When the launcher checks again by itself after a cycle that could not reach
// the server or could not finish its downloads: a growing pause (5 s, 15 s,
// 60 s, then every 5 minutes with a little jitter, so that many launchers cut
// off by one outage do not all come back in the same second).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace varnholt {

struct LauncherSnapshot;

struct RetrySchedule {
  // The pause before each new check in turn; the last one repeats.
  std::vector<std::chrono::milliseconds> pauses;
  // The repeating pause is lengthened by up to this fraction of itself.
  double jitter = 0.0;

  // The pause before check number `attempt` (0 = the first after a fault);
  // `random` picks the jitter. An empty schedule never checks again (0).
  std::chrono::milliseconds pause(size_t attempt, uint32_t random) const;
};

RetrySchedule default_retry_schedule();

// The line beside the status text: the reason of the last fault, then the
// countdown while a check is planned, e.g. "Ryšys nutrūko. Bandoma dar kartą
// po 15 s…"; while a download stalls, "Laukiama serverio…". Empty when there
// is none of these.
std::string fault_line(const LauncherSnapshot& snapshot);

}  // namespace varnholt
