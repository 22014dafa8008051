#pragma once
// The platform half of launcher_pids.h: process identities and whether one
// still runs. A process is known by its id and its start time, so that an id
// the system has handed on to a later process is not taken for the first.
#include <cstdint>

namespace varnholt::test {

uint64_t this_process_id();
// 0 when it cannot be found (the process has ended).
uint64_t process_start_time(uint64_t id);
bool process_running(uint64_t id, uint64_t start_time);

}  // namespace varnholt::test
