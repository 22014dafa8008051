/*
 * Picks the wait before each new check from a list of pauses, and builds the status line that
 * shows the fault and the countdown.
 */
#include "core/update/retry_schedule.h"

#include "core/records.h"

namespace varnholt {

std::chrono::milliseconds RetrySchedule::pause(size_t attempt, uint32_t random) const {
  // Also keeps `size() - 1` below from wrapping around.
  if (pauses.empty()) return std::chrono::milliseconds(0);
  if (attempt < pauses.size() - 1) return pauses[attempt];
  const std::chrono::milliseconds last = pauses.back();
  if (jitter <= 0.0) return last;
  // `random` is scaled to 0..1, so 300000 ms at jitter 0.1 gains at most 30000 ms.
  const double extra = static_cast<double>(last.count()) * jitter * (random / 4294967295.0);
  return last + std::chrono::milliseconds(static_cast<int64_t>(extra));
}

RetrySchedule default_retry_schedule() {
  using std::chrono::milliseconds;
  return {{milliseconds(5000), milliseconds(15000), milliseconds(60000), milliseconds(300000)}, 0.1};
}

std::string fault_line(const LauncherSnapshot& s) {
  if (s.transfer_stalled && s.update_state == UpdateState::downloading) return "Laukiama serverio…";
  std::string line = s.fault_text;
  if (s.retry_seconds > 0) {
    if (!line.empty()) line += ' ';
    const int32_t secs = s.retry_seconds;
    line += "Bandoma dar kartą po ";
    // Minutes round up: 61 s shows as 2 min.
    line += secs < 60 ? std::to_string(secs) + " s" : std::to_string((secs + 59) / 60) + " min";
    line += "…";
  }
  return line;
}

}  // namespace varnholt
