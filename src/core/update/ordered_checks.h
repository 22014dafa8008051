#pragma once
// Runs independent checks on several threads while their verdicts are taken
// one by one, in order, on the calling thread: whatever the caller publishes
// from the verdicts comes out exactly as a single pass in order would give it.
#include <cstddef>
#include <functional>

namespace varnholt {

// Threads for checks that read whole files: up to four, fewer on a machine
// with fewer cores.
int verification_workers();

// Calls `check(i)` for i = 0 .. count-1 on up to `workers` threads (none are
// started for one worker), and `visit(i, verdict)` on the calling thread in
// increasing order of i, each verdict as soon as it and all before it are in.
// A `visit` that returns false ends the run: no visit follows, the threads
// take no new index, and the result is false. A `check` that throws counts
// as the verdict false and the other checks go on; what a `visit` throws
// ends the run and is thrown on once every thread is joined.
bool run_checks_in_order(size_t count, int workers, const std::function<bool(size_t)>& check,
                         const std::function<bool(size_t, bool)>& visit);

}  // namespace varnholt
