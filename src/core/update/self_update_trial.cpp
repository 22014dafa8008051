#include "core/update/self_update_trial.h"

#include <algorithm>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/options.h"
#include "core/update/self_update.h"
#include "net/sha256.h"
#include "platform/files.h"
#include "platform/launcher_swap.h"
#include "platform/process.h"
#include "platform/read_file.h"

namespace varnholt {

namespace {

namespace fs = std::filesystem;

std::atomic<HandOverStepHook> g_step_hook{nullptr};
std::atomic<int64_t> g_window_ms{45000};

void step(const char* name) {
  if (HandOverStepHook h = g_step_hook.load()) h(name);
}

fs::path with_suffix(const fs::path& exe, const char* suffix) {
  fs::path p = exe;
  p += suffix;
  return p;
}

fs::path new_exe_path(const fs::path& exe) { return with_suffix(exe, ".new.exe"); }

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

const char* state_name(TrialRecord::State s) {
  switch (s) {
    case TrialRecord::State::trial:
      return "trial";
    case TrialRecord::State::rolling_back:
      return "rolling_back";
    default:
      return "none";
  }
}

// Puts the kept previous launcher back, recording first that it is being
// done, so that a cut-off rollback is finished by the next start.
bool roll_back(const fs::path& exe, TrialRecord& r) {
  r.state = TrialRecord::State::rolling_back;
  r.bad_version = r.version;
  r.attempt_open = false;
  if (!write_trial_record(exe, r)) return false;
  step("rolling_back");
  if (present(old_exe_path(exe)) && !restore_launcher_file(exe, old_exe_path(exe), new_exe_path(exe))) return false;
  step("restored");
  r.state = TrialRecord::State::none;
  r.failed_tries = 0;
  r.notice = true;
  return write_trial_record(exe, r);
}

}  // namespace

bool swap_in_new_launcher(const fs::path& exe, const fs::path& new_exe) {
  return swap_launcher_files(exe, new_exe, old_exe_path(exe), {});
}

fs::path trial_record_path(const fs::path& exe) { return with_suffix(exe, ".trial.json"); }

TrialRecord read_trial_record(const fs::path& exe, bool* readable) {
  TrialRecord r;
  if (readable) *readable = false;
  std::vector<uint8_t> bytes;
  const fs::path path = trial_record_path(exe);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (!read_file_bytes(path, bytes, 64 * 1024)) {
    if (!present(path) || std::chrono::steady_clock::now() >= deadline) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const nlohmann::json j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!j.is_object()) return r;
  if (readable) *readable = true;
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string state = text("state");
  r.state = state == "trial"          ? TrialRecord::State::trial
            : state == "rolling_back" ? TrialRecord::State::rolling_back
                                      : TrialRecord::State::none;
  r.version = text("version");
  r.sha256 = text("sha256");
  r.bad_version = text("bad_version");
  if (auto it = j.find("failed_tries"); it != j.end() && it->is_number_integer()) {
    r.failed_tries = static_cast<int>(std::clamp<int64_t>(it->get<int64_t>(), 0, kTrialTries));
  }
  if (auto it = j.find("attempt_open"); it != j.end() && it->is_boolean()) r.attempt_open = it->get<bool>();
  if (auto it = j.find("notice"); it != j.end() && it->is_boolean()) r.notice = it->get<bool>();
  return r;
}

bool write_trial_record(const fs::path& exe, const TrialRecord& r) {
  const nlohmann::json j = {{"state", state_name(r.state)}, {"version", r.version},   {"sha256", r.sha256},
                            {"failed_tries", r.failed_tries}, {"attempt_open", r.attempt_open},
                            {"bad_version", r.bad_version},   {"notice", r.notice}};
  return write_file_atomically(trial_record_path(exe), j.dump(), false);
}

bool launcher_version_may_be_taken(const fs::path& exe, const std::string& version) {
  return read_trial_record(exe).bad_version != version;
}

void set_hand_over_step_hook(HandOverStepHook hook) { g_step_hook.store(hook); }

void set_trial_health_window(std::chrono::milliseconds window) { g_window_ms.store(window.count()); }

HandOver hand_over_to_new_launcher(const fs::path& exe, const fs::path& new_exe, const std::string& version,
                                   const std::string& sha256) {
  TrialRecord r = read_trial_record(exe);
  r.state = TrialRecord::State::trial;
  r.version = version;
  r.sha256 = sha256;
  r.failed_tries = 0;
  r.attempt_open = false;
  r.notice = false;
  // Startable before it takes the name: a start right after the swap (the
  // handing-over launcher cut off) must find a program there.
  if (!make_executable(new_exe, true) || !write_trial_record(exe, r)) return HandOver::not_swapped;
  step("recorded");
  if (!swap_launcher_files(exe, new_exe, old_exe_path(exe), step)) {
    // The swap undid itself (or never began): the running launcher is at
    // its name, so the record is not about the file there.
    if (present(exe)) {
      r.state = TrialRecord::State::none;
      write_trial_record(exe, r);
    }
    return HandOver::not_swapped;
  }
  using Clock = std::chrono::steady_clock;
  int counted = 0;  // failed tries seen here
  for (;;) {
    WatchedProcess child;
    const bool started = start_watched_process(exe, {CommandArg{"--cleanup-old", false}}, child);
    if (started) step("started");
    // Until the new launcher commits (the record leaves the trial), ends, or
    // stays past the health window.
    const auto deadline = Clock::now() + std::chrono::milliseconds(g_window_ms.load());
    bool committed = false;
    while (started) {
      bool readable = false;
      if (read_trial_record(exe, &readable).state != TrialRecord::State::trial && readable) {
        committed = true;
        break;
      }
      if (watched_process_ended(child)) break;
      if (Clock::now() >= deadline) {
        kill_watched_process(child);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bool readable = false;
    r = read_trial_record(exe, &readable);
    if (!readable) {
      // Nothing to go by: the try counts as failed, on what was recorded.
      r.state = TrialRecord::State::trial;
      r.version = version;
      r.sha256 = sha256;
    }
    if (committed || r.state != TrialRecord::State::trial) {
      let_go_of_process(child);
      return r.state == TrialRecord::State::none && !r.notice ? HandOver::committed : HandOver::rolled_back;
    }
    // This try is counted here, whether or not the new launcher got as far
    // as opening it.
    counted = std::max(counted, r.failed_tries) + 1;
    r.failed_tries = counted;
    r.attempt_open = false;
    if (r.failed_tries >= kTrialTries) {
      roll_back(exe, r);
      return HandOver::rolled_back;
    }
    if (!write_trial_record(exe, r)) {
      roll_back(exe, r);
      return HandOver::rolled_back;
    }
  }
}

bool repair_launcher_name(const fs::path& exe) {
  if (present(exe)) return true;
  const fs::path old_exe = old_exe_path(exe), new_exe = new_exe_path(exe);
  if (present(old_exe) && replace_file(old_exe, exe)) {
    // Undone: whatever the record says of a trial is not about this file.
    TrialRecord r = read_trial_record(exe);
    if (r.state == TrialRecord::State::rolling_back) r.notice = true;
    if (r.state != TrialRecord::State::none) {
      r.state = TrialRecord::State::none;
      r.failed_tries = 0;
      r.attempt_open = false;
      write_trial_record(exe, r);
    }
  } else if (present(new_exe)) {
    replace_file(new_exe, exe);
  }
  flush_renamed_folders();
  return present(exe);
}

TrialStart settle_launcher_at_start(const fs::path& exe, const std::vector<CommandArg>& restart_args) {
  TrialStart out;
  repair_launcher_name(exe);
  TrialRecord r = read_trial_record(exe);
  if (r.state == TrialRecord::State::none) {
    // A committed or rolled-back trial may have left the kept launcher.
    if (present(old_exe_path(exe))) {
      std::error_code ec;
      fs::remove(old_exe_path(exe), ec);
    }
    return out;
  }
  const bool is_trial_file = !r.sha256.empty() && sha256_file_hex(exe) == r.sha256;
  if (r.state == TrialRecord::State::trial && !is_trial_file) {
    // The swap never happened (or was undone): this is the previous launcher.
    r.state = TrialRecord::State::none;
    r.failed_tries = 0;
    r.attempt_open = false;
    write_trial_record(exe, r);
    return out;
  }
  if (r.state == TrialRecord::State::trial) {
    if (r.attempt_open) {
      // The last try neither committed nor was counted: killed, crashed or
      // cut off with its launcher.
      r.failed_tries += 1;
      r.attempt_open = false;
    }
    if (r.failed_tries < kTrialTries) {
      r.attempt_open = true;
      out.on_trial = write_trial_record(exe, r);
      return out;
    }
  }
  // Out of tries, or a rollback cut off before its end. The file at `exe`
  // is the one that failed when it is still the trial's.
  if (!is_trial_file) {
    r.state = TrialRecord::State::none;
    r.notice = true;
    write_trial_record(exe, r);
    return out;
  }
  if (!present(old_exe_path(exe))) {
    // Nothing to go back to: this launcher stays, off trial.
    r.state = TrialRecord::State::none;
    r.failed_tries = 0;
    r.attempt_open = false;
    write_trial_record(exe, r);
    return out;
  }
  if (roll_back(exe, r) && start_detached_process(exe, restart_args, {})) out.leave = true;
  return out;
}

bool commit_launcher_trial(const fs::path& exe) {
  TrialRecord r = read_trial_record(exe);
  if (r.state != TrialRecord::State::trial) return false;
  r.state = TrialRecord::State::none;
  r.failed_tries = 0;
  r.attempt_open = false;
  r.notice = false;
  if (!write_trial_record(exe, r)) return false;
  // The launcher that handed over may still be running from the kept file
  // (Windows refuses to remove it then): it ends once it sees the commit.
  const fs::path old_exe = old_exe_path(exe);
  std::thread([old_exe] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::error_code ec;
      fs::remove(old_exe, ec);
      if (!present(old_exe) || std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }).detach();
  return true;
}

bool take_rollback_notice(const fs::path& exe) {
  TrialRecord r = read_trial_record(exe);
  if (!r.notice) return false;
  r.notice = false;
  write_trial_record(exe, r);
  return true;
}

std::vector<CommandArg> restart_arguments(const std::vector<std::string>& args) {
  std::vector<CommandArg> out;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--cleanup-old") out.push_back(CommandArg{args[i], true});
  }
  return out;
}

}  // namespace varnholt
