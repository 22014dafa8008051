#pragma once
// The stand-in launchers (the cycle runner and the trial probe) start one
// another, detached, and may outlive the run that started them. A test that
// needs to know when all of them have ended makes a "launcher_pids" folder
// beside them; every stand-in started in that folder then notes its process
// there as its first act, and the test waits until none of those processes
// runs any more.
#include <cstddef>
#include <filesystem>

namespace varnholt::test {

// Notes this process in `dir` / "launcher_pids" when that folder exists.
void note_this_launcher(const std::filesystem::path& dir);

// How many of the processes noted in `dir` still run (a process that has
// ended but is not yet reaped counts as ended).
size_t noted_launchers_running(const std::filesystem::path& dir);

}  // namespace varnholt::test
