#pragma once
// Frame timing shared by both window builds: the clamped frame delta, the
// screenshot mode's timeline, and the pacing that keeps a non-blocking present
// from spinning a whole core.
#include <chrono>
#include <optional>
#include <string>

namespace varnholt {

inline constexpr double kMaxFrameDelta = 0.05;

// Seconds between two frames, clamped to at most 0.05.
float clamped_delta(double seconds);

// The screenshot mode: force tab 0..3 from 2.4 / 2.8 / 3.2 / 3.6 s, capture
// "tab_play.png" ... "tab_settings.png" at the first frame after 2.5 / 2.9 /
// 3.3 / 3.7 s, one file per frame, then close.
class CaptureTimeline {
 public:
  // The tab to show this frame, if one is forced now.
  std::optional<int> forced_tab(double time_seconds) const;
  // The file to save from this frame, if one is due; advances the timeline.
  std::optional<std::string> take_capture(double time_seconds);
  bool finished() const { return step_ >= 4; }
  int step() const { return step_; }

 private:
  int step_ = 0;
};

// How long to wait after a frame that took `frame_seconds` so that frames do
// not come faster than the display refreshes (60 Hz when unknown); 0 when the
// present already waited for the display.
double frame_wait_seconds(double frame_seconds, double refresh_hz);

// The pause per frame while the window is minimised or hidden.
inline constexpr double kHiddenFrameWait = 0.05;

// The frame loop's clock, shared by both window builds: the clamped delta and
// the running time of each frame, the screenshot timeline when capturing, and
// the pause after presenting.
class FrameClock {
 public:
  struct Tick {
    float delta = 0.0f;                // clamped to kMaxFrameDelta
    double time = 0.0;                 // seconds since the loop started
    std::optional<int> forced_tab;     // screenshot mode: the tab to show
  };

  FrameClock(bool capture, double refresh_hz);
  // At the top of each iteration, before the messages are pumped.
  void begin_iteration();
  // Once the messages are pumped: this frame's times.
  Tick tick();
  // Screenshot mode: the file to save from the frame drawn after tick().
  std::optional<std::string> take_capture();
  bool capture_finished() const { return capture_ && timeline_.finished(); }
  // After presenting: the time to wait before the next frame; the frame's
  // time becomes the base of the next delta.
  double finish_frame(bool hidden);

 private:
  using Clock = std::chrono::steady_clock;
  bool capture_;
  double refresh_hz_;
  CaptureTimeline timeline_;
  Clock::time_point start_ = Clock::now(), previous_ = start_, iteration_ = start_, now_ = start_;
  double time_ = 0.0;
};

}  // namespace varnholt
