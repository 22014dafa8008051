/*
 * Returns freed heap memory through malloc_trim and drops whole pages through madvise.
 */
#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace varnholt {

void return_freed_memory() { ::malloc_trim(0); }

void give_back_pages(const char* begin, const char* end) {
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The start rounds up and the end down, sparing bytes outside the range: with 4096-byte pages,
  // 5000 to 13000 drops 8192 to 12288.
  const uintptr_t from = (reinterpret_cast<uintptr_t>(begin) + page - 1) / page * page;
  const uintptr_t to = reinterpret_cast<uintptr_t>(end) / page * page;
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace varnholt
