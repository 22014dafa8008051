#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace varnholt::test {

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, const std::string& bytes);
std::string read_file(const std::filesystem::path& p);
bool exists(const std::filesystem::path& p);

// Polls `done` until it holds or the deadline passes; returns its last value.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(20));

// Every regular file under `dir`, relative, sorted, with "/" separators.
std::vector<std::string> list_files(const std::filesystem::path& dir);

// SHA-256 of a byte string in lower-case hex (for building manifests).
std::string sha256_hex_of(const std::string& bytes);

}  // namespace varnholt::test

namespace varnholt::test {
// Starts `program` with `args` in `cwd` and waits for it; the exit code, or -1.
int run_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& cwd);

// A child process that runs while the test goes on and can be killed the hard
// way (SIGKILL on Linux, TerminateProcess on Windows), as a crash or the task
// manager ends it. The destructor kills and reaps one still running.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool start(const std::filesystem::path& program, const std::vector<std::string>& args,
             const std::filesystem::path& cwd);
  // Kills it at once and waits until it is gone.
  void kill_hard();

 private:
  intptr_t handle_ = 0;  // pid, or the process handle on Windows
};
}  // namespace varnholt::test

#include "core/launcher_backend.h"

namespace varnholt::test {
// Backend folders inside `root`: base "launcher", config "config", assets
// "launcher/launcher_assets", bundle as given (empty = the default).
BackendFolders folders_in(const std::filesystem::path& root, const std::filesystem::path& bundle = {});
}  // namespace varnholt::test

namespace varnholt::test {
// Sets an environment variable of this process; an empty value removes it
// (Linux only: no Windows suite needs it).
void set_env(const std::string& name, const std::string& value);
}  // namespace varnholt::test
