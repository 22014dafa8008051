#pragma once
// What every start of the launcher settles before its window opens, the same
// on both platforms: the self-update trial (a cut swap repaired, a failed try
// counted, the previous launcher put back), then the one-launcher-per-folder
// lock. Kept for the whole run: the frame loop reports to it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/options.h"
#include "core/update/self_update_trial.h"
#include "platform/single_instance.h"

namespace varnholt {

class LauncherStart {
 public:
  // False when this process is to end at once: the previous launcher was
  // put back and started, or another launcher runs in this folder (it has
  // been asked to come to the front).
  bool begin(const std::vector<std::string>& args, const StartupOptions& opts);

  // Once per pass of the frame loop: commits a trial once the window has
  // drawn and the first update cycle has started, and takes the folder's lock
  // over once the launcher that started this one on trial has gone.
  void each_pass(bool window_drawn, bool cycle_started);

  // A later start asked this launcher to come to the front.
  bool raise_requested() { return only_launcher_.raise_requested(); }

 private:
  std::filesystem::path exe_;
  TrialStart trial_;
  SingleInstance only_launcher_;
  std::optional<TrialGate> gate_;
};

}  // namespace varnholt
