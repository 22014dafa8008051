#include <spawn.h>
#include <cerrno>
#include <signal.h>
#include <sys/wait.h>

#include "support/helpers.h"

extern char** environ;

namespace varnholt::test {

namespace {

pid_t spawn_in(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& cwd) {
  std::vector<std::string> texts{program.native()};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

}  // namespace

bool ChildProcess::start(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::filesystem::path& cwd) {
  const pid_t pid = spawn_in(program, args, cwd);
  if (pid <= 0) return false;
  handle_ = pid;
  return true;
}

void ChildProcess::kill_hard() {
  if (handle_ <= 0) return;
  const auto pid = static_cast<pid_t>(handle_);
  ::kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  handle_ = 0;
}

ChildProcess::~ChildProcess() { kill_hard(); }

int run_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& cwd) {
  const pid_t pid = spawn_in(program, args, cwd);
  if (pid <= 0) return -1;
  int status = 0;
  pid_t r;
  // A signal to this process (a sanitizer's own, a child's end) interrupts the wait.
  while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace varnholt::test

namespace varnholt::test {
void set_env(const std::string& name, const std::string& value) {
  if (value.empty()) {
    ::unsetenv(name.c_str());
  } else {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}
}  // namespace varnholt::test
