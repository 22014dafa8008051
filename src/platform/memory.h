#pragma once
// Memory the process has freed but the allocator still keeps.

namespace varnholt {

// Hands freed memory back to the system (malloc_trim on Linux; the process
// heap is compacted on Windows). Costs a moment; for after large work.
void return_freed_memory();

// Calls return_freed_memory when it goes out of scope: made first in a
// function, after everything the function held is freed.
class FreedMemoryReturn {
 public:
  FreedMemoryReturn() = default;
  FreedMemoryReturn(const FreedMemoryReturn&) = delete;
  FreedMemoryReturn& operator=(const FreedMemoryReturn&) = delete;
  ~FreedMemoryReturn() { return_freed_memory(); }
};

}  // namespace varnholt
