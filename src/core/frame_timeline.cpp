#include "core/frame_timeline.h"

namespace varnholt {

float clamped_delta(double seconds) {
  return static_cast<float>(seconds > kMaxFrameDelta ? kMaxFrameDelta : seconds);
}

std::optional<int> CaptureTimeline::forced_tab(double t) const {
  static constexpr double kForce[4] = {2.4, 2.8, 3.2, 3.6};
  if (step_ < 4 && t > kForce[step_]) return step_;
  return std::nullopt;
}

std::optional<std::string> CaptureTimeline::take_capture(double t) {
  static constexpr double kCapture[4] = {2.5, 2.9, 3.3, 3.7};
  static const char* const kFiles[4] = {"tab_play.png", "tab_patches.png", "tab_world.png", "tab_settings.png"};
  if (step_ >= 4 || !(t > kCapture[step_])) return std::nullopt;
  return std::string(kFiles[step_++]);
}

double frame_wait_seconds(double frame_seconds, double refresh_hz) {
  const double hz = refresh_hz > 1.0 ? refresh_hz : 60.0;
  const double interval = 1.0 / hz;
  // A present that blocked for the display brings the frame close to the
  // interval; only clearly faster frames are held back.
  if (frame_seconds >= interval * 0.9) return 0.0;
  return interval - frame_seconds;
}

FrameClock::FrameClock(bool capture, double refresh_hz) : capture_(capture), refresh_hz_(refresh_hz) {}

void FrameClock::begin_iteration() { iteration_ = Clock::now(); }

FrameClock::Tick FrameClock::tick() {
  now_ = Clock::now();
  Tick t;
  t.delta = clamped_delta(std::chrono::duration<double>(now_ - previous_).count());
  t.time = time_ = std::chrono::duration<double>(now_ - start_).count();
  if (capture_) t.forced_tab = timeline_.forced_tab(time_);
  return t;
}

std::optional<std::string> FrameClock::take_capture() {
  if (!capture_) return std::nullopt;
  return timeline_.take_capture(time_);
}

double FrameClock::finish_frame(bool hidden) {
  previous_ = now_;
  if (hidden) return kHiddenFrameWait;
  return frame_wait_seconds(std::chrono::duration<double>(Clock::now() - iteration_).count(), refresh_hz_);
}

}  // namespace varnholt
