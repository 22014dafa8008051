#include "app/launcher_start.h"

#include <chrono>

#include "platform/paths.h"

namespace varnholt {

bool LauncherStart::begin(const std::vector<std::string>& args, const StartupOptions& opts) {
  exe_ = get_exe_path();
  // After a self-update this launcher may be on trial (or the previous one
  // is put back here); the kept previous launcher goes only at the commit.
  trial_ = settle_launcher_at_start(exe_, restart_arguments(args));
  if (trial_.leave) return false;
  // The launcher that replaced itself waits for the old one; one on trial was
  // started by a launcher that holds the lock until the trial ends, and takes
  // the lock over once that one has gone (each_pass).
  if (!trial_.on_trial &&
      !only_launcher_.acquire(exe_.parent_path(),
                              opts.cleanup_old ? std::chrono::milliseconds(10000) : std::chrono::milliseconds(0))) {
    return false;
  }
  if (opts.cleanup_old && !trial_.on_trial) cleanup_old_executable(exe_);
  gate_.emplace(exe_, trial_.on_trial);
  return true;
}

void LauncherStart::each_pass(bool window_drawn, bool cycle_started) {
  if (gate_) gate_->update(window_drawn, cycle_started);
  // Quietly: the launcher still holding it is not asked to come to the front.
  if (trial_.on_trial && !only_launcher_.held()) only_launcher_.acquire(exe_.parent_path(), {}, false);
}

}  // namespace varnholt
