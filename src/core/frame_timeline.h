#pragma once
// Frame timing shared by both window builds: the clamped frame delta, the
// screenshot mode's timeline, and the pacing that keeps a non-blocking present
// from spinning a whole core.
#include <chrono>
#include <optional>
#include <string>

namespace varnholt {

inline constexpr double kMaxFrameDelta = 0.05;

// Seconds between two frames, clamped to at most `limit` (0.05 unless a
// slower pace is in force).
float clamped_delta(double seconds, double limit = kMaxFrameDelta);

// The benchmark's switch for the earlier pacing: VARNHOLT_BENCH_PACING=legacy.
bool legacy_pacing_requested();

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

// The earlier pacing's pause per frame while the window is minimised or
// hidden (it kept drawing); kept for the benchmark's comparison.
inline constexpr double kHiddenFrameWait = 0.05;

// What the frame loop knows before it decides when to draw next.
struct PaceInputs {
  bool visible = true;          // not minimised, hidden or fully covered
  bool focused = true;          // the window has the input focus
  double since_input = 1e9;     // seconds since the last pointer or keyboard event
  bool transfer = false;        // an update cycle is checking or downloading (drawn at the idle pace)
  bool game_running = false;    // a game client started by the launcher still runs
  bool still = false;           // the last frames drew the same picture and nothing moves
  bool ambient_only = false;    // only the ambient motion (the play tab's motes) changes the picture
};

// How often frames are drawn:
//   display    every vertical blank: focused and used in the last 2 s;
//   idle       20 per second: focused, not used for 2 s, also while a
//              transfer runs (only its figures change; the software
//              renderers pay for every pixel, so each frame costs the same
//              whatever the rate, and 30 would keep only about half of the
//              cost of a frame per refresh);
//   ambient    6 per second: focused, not used for 2 s, and nothing but
//              the ambient motion changes (it drifts slowly: a frame costs
//              a software renderer as much as any other, and what changes
//              between two of them is a few pixels of each mote);
//   background at most 10 per second: without focus, or while a game runs;
//   hidden     none: the loop only waits on window events, at most 1 s.
// Input wakes the loop at once in every pace.
//   still      none while the picture stays the same: the loop waits on
//              window events and looks twice a second whether what it
//              would draw has changed.
enum class Pace { display, idle, ambient, background, hidden, still };

inline constexpr double kActiveInputSeconds = 2.0;
inline constexpr double kHiddenEventWait = 1.0;
inline constexpr double kStillCheckSeconds = 0.5;

Pace choose_pace(const PaceInputs& in);
// The shortest time between two frames of a pace; 0 for display (the
// refresh rate holds it) and for hidden (nothing is drawn).
double pace_interval(Pace pace);
// The longest frame delta handed to animations after a frame of that pace:
// 0.05 s beyond its interval, so a slower pace keeps real-time motion and a
// stall still advances by little.
double delta_limit(Pace pace);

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

  // `legacy` keeps the earlier pacing (a frame per refresh also when idle or
  // hidden, fixed sleeps): only the benchmark asks for it, to compare.
  FrameClock(bool capture, double refresh_hz, bool legacy = false);
  // When a frame begins, before it is drawn.
  void begin_iteration();
  // Once the messages are pumped: this frame's times.
  Tick tick();
  // Screenshot mode: the file to save from the frame drawn after tick().
  std::optional<std::string> take_capture();
  bool capture_finished() const { return capture_ && timeline_.finished(); }
  bool legacy() const { return legacy_; }
  // The pace for the next frame; the screenshot mode always draws at the
  // display's rate, so its timeline stays as it is.
  Pace pace(const PaceInputs& in) const;
  // How long from now until the next frame of `pace` is due, counted from
  // the start of the last frame (for display, only when the present did not
  // already wait for the display); for hidden the longest wait on events.
  double until_next_frame(Pace pace) const;
  // After presenting: the frame's time becomes the base of the next delta.
  // A slower pace lets the next delta cover its interval, so animations keep
  // their real-time speed.
  void finish_frame(Pace next);
  // The earlier pacing (`hidden`: minimised or occluded): the sleep before
  // the next frame.
  double finish_frame_legacy(bool hidden);
  // After the first present: writes the wall-clock time (seconds since the
  // epoch) to the file named by VARNHOLT_BENCH_FIRST_FRAME, once.
  void presented();
  // With VARNHOLT_FRAME_STATS naming a file: once a second a line
  // "frames N fps F cost_ms C" (frames drawn, their rate, the mean time
  // from the start of a frame to its present). `frame_seconds`: this frame's.
  void count_frame(double frame_seconds);

 private:
  using Clock = std::chrono::steady_clock;
  bool capture_;
  double refresh_hz_;
  bool legacy_;
  bool first_presented_ = false;
  const char* stats_file_ = nullptr;
  int stats_frames_ = 0;
  double stats_cost_ = 0.0;
  Clock::time_point stats_since_ = Clock::now();
  double delta_limit_ = kMaxFrameDelta;
  CaptureTimeline timeline_;
  Clock::time_point start_ = Clock::now(), previous_ = start_, iteration_ = start_, now_ = start_;
  double time_ = 0.0;
};

}  // namespace varnholt
