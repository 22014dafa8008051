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

}  // namespace varnholt
