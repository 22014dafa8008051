/*
 * Swaps launcher files by hard link and rename, and runs a program as a watched child. A swap
 * first gives the running file a second name, then renames the new file over the first; restoring
 * renames the second name back. A started child's pid stays in WatchedProcess until the child is
 * reaped or let go, and zero there means nothing is watched.
 */
#include "platform/launcher_swap.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/files.h"

extern char** environ;

namespace varnholt {

namespace {

// A second name for the running launcher: a hard link, else (a file system
// without links) a flushed copy.
bool keep_second_name(const std::filesystem::path& exe, const std::filesystem::path& old_exe) {
  std::error_code ec;
  // link() fails when the name is already taken, so an earlier file has to go first.
  std::filesystem::remove(old_exe, ec);
  if (::link(exe.c_str(), old_exe.c_str()) == 0) return true;
  // The copy grows under a temporary name, so one that is cut short does not stand at old_exe.
  std::filesystem::path tmp = old_exe;
  tmp += ".tmp";
  std::filesystem::remove(tmp, ec);
  if (!std::filesystem::copy_file(exe, tmp, ec) || ec) return false;
  std::filesystem::permissions(tmp, std::filesystem::status(exe, ec).permissions(), ec);
  if (!replace_file(tmp, old_exe)) {
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
}

}  // namespace

bool swap_launcher_files(const std::filesystem::path& exe, const std::filesystem::path& new_exe,
                         const std::filesystem::path& old_exe, const SwapStep& step) {
  if (!keep_second_name(exe, old_exe) || !flush_renamed_folders()) return false;
  if (step) step("kept");
  // One rename: the name leads to the old launcher until it leads to the new.
  if (!replace_file(new_exe, exe)) {
    std::error_code ec;
    std::filesystem::remove(old_exe, ec);
    return false;
  }
  if (step) step("replaced");
  return flush_renamed_folders();
}

bool restore_launcher_file(const std::filesystem::path& exe, const std::filesystem::path& old_exe,
                           const std::filesystem::path&) {
  // A running file can be replaced by name: one rename again.
  return replace_file(old_exe, exe) && flush_renamed_folders();
}

bool start_watched_process(const std::filesystem::path& program, const std::vector<CommandArg>& args,
                           WatchedProcess& out) {
  std::vector<std::string> texts{program.native()};
  for (const auto& a : args) texts.push_back(a.text);
  std::vector<char*> argv;
  // The pointers lead into texts, so they are taken only after its last push_back: a growing
  // vector would move the strings.
  for (auto& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child keeps only standard input, output and error; descriptors from 3 up are closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  out.handle = pid;
  return true;
}

bool watched_process_ended(WatchedProcess& p) {
  if (p.handle <= 0) return true;
  int status = 0;
  pid_t r;
  // WNOHANG gives 0 while the child runs. Its pid means it has ended and is now reaped; an error
  // other than EINTR also counts as ended.
  while ((r = ::waitpid(static_cast<pid_t>(p.handle), &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) return false;
  // The system may reuse a reaped pid, so it is forgotten before a later kill could reach another
  // process.
  p.handle = 0;
  return true;
}

void kill_watched_process(WatchedProcess& p) {
  if (p.handle <= 0) return;
  ::kill(static_cast<pid_t>(p.handle), SIGKILL);
  int status = 0;
  while (::waitpid(static_cast<pid_t>(p.handle), &status, 0) < 0 && errno == EINTR) {
  }
  p.handle = 0;
}

void let_go_of_process(WatchedProcess& p) { p.handle = 0; }

}  // namespace varnholt
