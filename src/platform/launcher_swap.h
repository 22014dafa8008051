#pragma once
// The platform step of a self-update: putting a downloaded launcher in place
// of the running one and back, and starting a launcher on trial while
// watching it. The decisions (when to swap, when to give up on a new
// launcher) are the trial's, in core/update/self_update_trial.h.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/command_line.h"

namespace varnholt {

// Called between the steps of a swap with the name of the step just done.
using SwapStep = std::function<void(const char* step)>;

// Puts `new_exe` in place of `exe` and keeps the running launcher as
// `old_exe` (an earlier file there is replaced). Linux: `old_exe` becomes a
// second name of the running file, then one rename() puts the new file at
// `exe`, so the name always leads to a whole launcher. Windows: the running
// file cannot be replaced, only moved; it moves to `old_exe` and the new file
// to `exe` (the starter completes or undoes a swap cut between the two
// moves). Every move is flushed to the disk. False when nothing was swapped
// (the folder is then as before).
bool swap_launcher_files(const std::filesystem::path& exe, const std::filesystem::path& new_exe,
                         const std::filesystem::path& old_exe, const SwapStep& step);

// Puts `old_exe` back at `exe`. A file at `exe` that cannot be replaced (the
// running launcher itself on Windows) is first moved to `aside`.
bool restore_launcher_file(const std::filesystem::path& exe, const std::filesystem::path& old_exe,
                           const std::filesystem::path& aside);

// A started program that is watched until it is let go.
struct WatchedProcess {
  intptr_t handle = 0;  // pid, or the process handle on Windows
};

// Starts `program` with `args` in this process's folder, in a session of its own, so
// that it lives on when this process ends.
bool start_watched_process(const std::filesystem::path& program, const std::vector<CommandArg>& args,
                           WatchedProcess& out);
// True once the program has ended (it is then reaped and let go).
bool watched_process_ended(WatchedProcess& p);
// Ends the program at once and waits until it is gone.
void kill_watched_process(WatchedProcess& p);
// Stops watching a program that goes on running.
void let_go_of_process(WatchedProcess& p);

}  // namespace varnholt
