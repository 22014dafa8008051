#pragma once
// Keeps the call-to-action from starting a second game client: once a start
// succeeded, further starts are ignored while that client still runs, and for
// a few seconds in any case (a double click, Enter pressed again, or a client
// that hands over to another process and ends at once).
#include <optional>

namespace varnholt {

class LaunchGuard {
 public:
  static constexpr double kSettleSeconds = 5.0;

  // Whether a start asked for at `now` (seconds on any steady clock) is to
  // be ignored; `client_running`: a client this launcher started still runs.
  bool holds(double now, bool client_running) const;
  // A start succeeded at `now`.
  void started(double now);

 private:
  std::optional<double> started_at_;
};

}  // namespace varnholt
