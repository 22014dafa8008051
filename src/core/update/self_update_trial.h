#pragma once
// A new launcher runs on trial after a self-update: it commits itself once it
// is seen healthy (its window has drawn and its first update cycle has
// started). A try that ends before that (the program exits, crashes, hangs
// past the health window or is killed) is counted, by the launcher that
// handed over and waits, or else by the next start; after kTrialTries failed
// tries the previous launcher is put back and the version is recorded as bad,
// so that it is not taken again until the manifest names another one.
//
// The record lives beside the launcher, `exe` + ".trial.json":
// {"state": "none" | "trial" | "rolling_back", "version": ..., "sha256": ...,
//  "failed_tries": n, "attempt_open": bool, "bad_version": ..., "notice": bool}
// "sha256" names the file on trial, so a record whose swap never happened is
// recognised; "attempt_open" is set by a launcher on trial as it starts, so a
// try cut off by a kill or a power cut is counted at the next start and never
// taken for a pass.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/command_line.h"

namespace varnholt {

constexpr int kTrialTries = 2;

struct TrialRecord {
  enum class State { none, trial, rolling_back };
  State state = State::none;
  std::string version;  // on trial
  std::string sha256;   // of the launcher file on trial
  int failed_tries = 0;
  bool attempt_open = false;
  std::string bad_version;  // the last version that failed its trial
  bool notice = false;      // a rollback the player has not been told of yet
};

std::filesystem::path trial_record_path(const std::filesystem::path& exe);
// A missing or unreadable record reads as the default one; `readable` (when
// given) tells which. A record being replaced at that moment (Windows refuses
// the open for a moment) is waited for briefly.
TrialRecord read_trial_record(const std::filesystem::path& exe, bool* readable = nullptr);
bool write_trial_record(const std::filesystem::path& exe, const TrialRecord& record);

// False for the version that failed its trial.
bool launcher_version_may_be_taken(const std::filesystem::path& exe, const std::string& version);

// For tests: called at each step of a hand-over ("recorded", "kept",
// "replaced", "started") and of a rollback ("rolling_back", "restored"), so
// that a test can end the process there; the health window of a try.
using HandOverStepHook = void (*)(const char* step);
void set_hand_over_step_hook(HandOverStepHook hook);
void set_trial_health_window(std::chrono::milliseconds window);

enum class HandOver { committed, not_swapped, rolled_back };

// The whole hand-over from the running launcher at `exe` to the checked file
// `new_exe` of `version` (`sha256`): records the trial, swaps the files (the
// running one kept as `exe` + ".old.exe"), starts the new launcher with
// "--cleanup-old" and waits until it commits (committed: this process should
// end now), or counts its failed tries, starting it again, until the
// previous launcher is back in place (rolled_back: this process goes on as
// the launcher). not_swapped: nothing changed.
HandOver hand_over_to_new_launcher(const std::filesystem::path& exe, const std::filesystem::path& new_exe,
                                   const std::string& version, const std::string& sha256);

// Puts a launcher back under `exe` when a swap was cut off between its steps
// (Windows): the kept `exe` + ".old.exe" when there is one (the swap is
// undone), else `exe` + ".new.exe" (completed). True when `exe` exists after.
bool repair_launcher_name(const std::filesystem::path& exe);

struct TrialStart {
  bool on_trial = false;  // this launcher commits once it is seen healthy
  bool leave = false;     // the previous launcher was put back and started: end this process
};

// At every start of the launcher at `exe`, before its window: repairs a cut
// swap, counts a try left open as failed, and puts the previous launcher
// back after kTrialTries failed tries (starting it with `restart_args`).
TrialStart settle_launcher_at_start(const std::filesystem::path& exe, const std::vector<CommandArg>& restart_args);

// Ends the trial of the launcher at `exe` with a pass and removes the kept
// previous launcher. False when it was not on trial.
bool commit_launcher_trial(const std::filesystem::path& exe);

// True once after a rollback, for the message to the player.
bool take_rollback_notice(const std::filesystem::path& exe);

// The start arguments of the launcher to hand on to a restarted one: all but
// the program path and "--cleanup-old".
std::vector<CommandArg> restart_arguments(const std::vector<std::string>& args);

// The commit rule, fed by the frame loop at every turn: commits once the
// window has drawn (a frame presented) and the first update cycle has begun.
class TrialGate {
 public:
  TrialGate(std::filesystem::path exe, bool on_trial) : exe_(std::move(exe)), open_(on_trial) {}
  void update(bool window_drawn, bool cycle_started) {
    if (!open_ || !window_drawn || !cycle_started) return;
    open_ = false;
    commit_launcher_trial(exe_);
  }

 private:
  std::filesystem::path exe_;
  bool open_;
};

}  // namespace varnholt
