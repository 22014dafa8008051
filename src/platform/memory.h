#pragma once
// Memory the process has freed but the allocator still keeps.

namespace varnholt {

// Hands freed memory back to the system (malloc_trim on Linux; the process
// heap is compacted on Windows). Costs a moment; for after large work.
void return_freed_memory();

// Gives the whole memory pages inside [begin, end) of a large buffer back to
// the system at once, for a buffer read through from its start whose bytes
// already read are not needed again: their contents are lost (the buffer
// itself stays the caller's, to free as usual). Linux: madvise with
// MADV_DONTNEED; Windows: nothing (the pages go when the buffer is freed).
void give_back_pages(const char* begin, const char* end);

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
