#include "platform/process.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

extern char** environ;

namespace varnholt {

namespace {
std::atomic<int> g_running_children{0};
}

bool start_detached_process(const std::filesystem::path& program, const std::vector<CommandArg>& args,
                            const std::filesystem::path& working_dir) {
  std::vector<std::string> texts;
  texts.push_back(program.native());
  for (const auto& a : args) texts.push_back(a.text);
  std::vector<char*> argv;
  for (auto& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  // The child gets standard input, output and error and nothing else: no
  // download socket, no open ".part" file, no descriptor some library opened
  // without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Its own session: it lives on when the launcher or its terminal goes.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  // Reap the child whenever it ends, so none lingers as a zombie while the
  // launcher stays open; only the count of running children is kept.
  g_running_children.fetch_add(1);
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    g_running_children.fetch_sub(1);
  }).detach();
  return true;
}

int running_child_count() { return g_running_children.load(); }

void end_process_now(int code) { _exit(code); }

bool make_executable(const std::filesystem::path& program, bool everyone) {
  struct stat st {};
  if (stat(program.c_str(), &st) != 0) return false;
  mode_t mode = everyone ? 0755 : (st.st_mode & 07777) | S_IXUSR;
  if ((st.st_mode & 07777) == mode) return true;
  return chmod(program.c_str(), mode) == 0;
}

}  // namespace varnholt
