/*
 * Times the frame loop: how far animations may advance in a frame, and how long to wait before the
 * next. A frame runs begin_iteration(), tick(), drawing and presenting, then finish_frame() or
 * finish_frame_legacy(). The wait is counted from begin_iteration(), the delta from one tick() to
 * the next. choose_pace() turns the window's state into a pace, whose interval sets both the wait
 * and the limit of the next delta.
 */
#include "core/frame_timeline.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/text.h"

namespace varnholt {

float clamped_delta(double seconds, double limit) {
  return static_cast<float>(seconds > limit ? limit : seconds);
}

bool legacy_pacing_requested() {
  const char* v = std::getenv("VARNHOLT_BENCH_PACING");
  return v && std::string(v) == "legacy";
}

Pace choose_pace(const PaceInputs& in) {
  // The first match wins, so the order matters: a focused window in recent use gets the display
  // pace even while a game runs, and an unchanged picture counts as still even without focus.
  if (!in.visible) return Pace::hidden;
  if (in.focused && in.since_input < kActiveInputSeconds) return Pace::display;
  if (in.still) return Pace::still;
  if (in.game_running) return Pace::background;
  if (in.focused && in.ambient_only && !in.transfer) return Pace::ambient;
  // A transfer only changes figures and the bar: the idle pace shows them
  // well enough and leaves the processor to the transfer.
  return in.focused ? Pace::idle : Pace::background;
}

double pace_interval(Pace pace) {
  switch (pace) {
    case Pace::idle: return 1.0 / 20.0;
    case Pace::ambient: return 1.0 / 6.0;
    case Pace::background: return 1.0 / 10.0;
    case Pace::still: return kStillCheckSeconds;
    default: return 0.0;
  }
}

std::optional<int> CaptureTimeline::forced_tab(double t) const {
  // Only take_capture() advances step_, so tab 0 is forced from 2.4 s until its file is taken just
  // after 2.5 s, then none until 2.8 s.
  static constexpr double kForce[4] = {2.4, 2.8, 3.2, 3.6};
  if (step_ < 4 && t > kForce[step_]) return step_;
  return std::nullopt;
}

std::optional<std::string> CaptureTimeline::take_capture(double t) {
  static constexpr double kCapture[4] = {2.5, 2.9, 3.3, 3.7};
  static const char* const kFiles[4] = {"tab_play.png", "tab_patches.png", "tab_world.png", "tab_settings.png"};
  // One step per call: after a stall the overdue files come from successive frames, each with its
  // own tab forced first, because every force time lies before its capture time.
  if (step_ >= 4 || !(t > kCapture[step_])) return std::nullopt;
  return std::string(kFiles[step_++]);
}

double frame_wait_seconds(double frame_seconds, double refresh_hz) {
  const double hz = refresh_hz > 1.0 ? refresh_hz : 60.0;
  // At 60 Hz the interval is about 16.7 ms: a frame of 4 ms waits 12.7 ms more, one of 15 ms or
  // longer does not wait.
  const double interval = 1.0 / hz;
  // A present that blocked for the display brings the frame close to the
  // interval; only clearly faster frames are held back.
  if (frame_seconds >= interval * 0.9) return 0.0;
  return interval - frame_seconds;
}

// Idle gives 0.05 + 0.05 = 0.10 s and still 0.55 s; display and hidden have no interval and keep
// 0.05 s.
double delta_limit(Pace pace) { return kMaxFrameDelta + pace_interval(pace); }

FrameClock::FrameClock(bool capture, double refresh_hz, bool legacy)
    : capture_(capture), refresh_hz_(refresh_hz), legacy_(legacy) {
  const char* file = std::getenv("VARNHOLT_FRAME_STATS");
  if (file && *file) stats_file_ = file;
}

void FrameClock::count_frame(double frame_seconds) {
  if (!stats_file_) return;
  ++stats_frames_;
  stats_cost_ += frame_seconds;
  const double span = std::chrono::duration<double>(Clock::now() - stats_since_).count();
  if (span < 1.0) return;
  std::ofstream out(path_from_utf8(stats_file_), std::ios::binary | std::ios::app);
  char line[96];
  // Divided by the measured span, not by one second, so slow paces come out right: 3 frames in 1.5
  // s give 2.00.
  std::snprintf(line, sizeof(line), "frames %d fps %.2f cost_ms %.2f\n", stats_frames_, stats_frames_ / span,
                stats_cost_ * 1000.0 / stats_frames_);
  out << line;
  stats_frames_ = 0;
  stats_cost_ = 0.0;
  stats_since_ = Clock::now();
}

Pace FrameClock::pace(const PaceInputs& in) const { return capture_ ? Pace::display : choose_pace(in); }

void FrameClock::begin_iteration() { iteration_ = Clock::now(); }

FrameClock::Tick FrameClock::tick() {
  now_ = Clock::now();
  Tick t;
  t.delta = clamped_delta(std::chrono::duration<double>(now_ - previous_).count(), delta_limit_);
  t.time = time_ = std::chrono::duration<double>(now_ - start_).count();
  if (capture_) t.forced_tab = timeline_.forced_tab(time_);
  return t;
}

std::optional<std::string> FrameClock::take_capture() {
  if (!capture_) return std::nullopt;
  // Uses the time tick() stored, so the forced tab and the capture are judged at the same moment.
  return timeline_.take_capture(time_);
}

double FrameClock::until_next_frame(Pace pace) const {
  const double since = std::chrono::duration<double>(Clock::now() - iteration_).count();
  switch (pace) {
    case Pace::hidden: return kHiddenEventWait;
    case Pace::display: return frame_wait_seconds(since, refresh_hz_);
    default: {
      const double interval = pace_interval(pace);
      // At the idle pace a frame begun 12 ms ago leaves 38 ms; one that overran gives 0, not a
      // negative wait.
      return since < interval ? interval - since : 0.0;
    }
  }
}

void FrameClock::finish_frame(Pace next) {
  // now_ is the time read in tick(), so drawing, presenting and waiting all count towards the next
  // delta.
  previous_ = now_;
  delta_limit_ = delta_limit(next);
}

double FrameClock::finish_frame_legacy(bool hidden) {
  previous_ = now_;
  delta_limit_ = kMaxFrameDelta;
  if (hidden) return kHiddenFrameWait;
  return frame_wait_seconds(std::chrono::duration<double>(Clock::now() - iteration_).count(), refresh_hz_);
}

void FrameClock::presented() {
  if (first_presented_) return;
  first_presented_ = true;
  const char* file = std::getenv("VARNHOLT_BENCH_FIRST_FRAME");
  if (!file || !*file) return;
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::ofstream out(path_from_utf8(file), std::ios::binary);
  char line[64];
  std::snprintf(line, sizeof(line), "%.6f\n", now);
  out << line;
}

}  // namespace varnholt
