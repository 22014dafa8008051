#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "support/launcher_pids_platform.h"

namespace varnholt::test {

namespace {

// The fields of /proc/<pid>/stat after the program's name (which may hold
// any character, so the line is split at its last ')'): the state first.
bool stat_fields(uint64_t id, char& state, uint64_t& start_time) {
  std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  rest >> state;
  // The start time is the 22nd field of the line, the 20th after the name.
  std::string skip;
  for (int i = 0; i < 18; ++i) rest >> skip;
  rest >> start_time;
  return static_cast<bool>(rest);
}

}  // namespace

uint64_t this_process_id() { return static_cast<uint64_t>(::getpid()); }

uint64_t process_start_time(uint64_t id) {
  char state = 0;
  uint64_t start = 0;
  return stat_fields(id, state, start) ? start : 0;
}

bool process_running(uint64_t id, uint64_t start_time) {
  const auto pid = static_cast<pid_t>(id);
  if (pid <= 0 || static_cast<uint64_t>(pid) != id) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  char state = 0;
  uint64_t start = 0;
  if (!stat_fields(id, state, start)) return false;
  // An orphan that has ended waits for whoever adopted it to reap it: a
  // zombie ("Z") or one being reaped ("X") runs no more.
  return start == start_time && state != 'Z' && state != 'X';
}

}  // namespace varnholt::test
