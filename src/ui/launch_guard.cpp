/*
 * Works from one stored start time: a start at 10 s holds until 15 s.
 */
#include "ui/launch_guard.h"

namespace varnholt {

bool LaunchGuard::holds(double now, bool client_running) const {
  if (!started_at_) return false;
  return client_running || now - *started_at_ < kSettleSeconds;
}

void LaunchGuard::started(double now) { started_at_ = now; }

}  // namespace varnholt
