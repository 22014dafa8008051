/*
 * Compacts the process heap on request; giving back pages does nothing here.
 */
#include "platform/memory.h"

#include <windows.h>

namespace varnholt {

void return_freed_memory() { HeapCompact(GetProcessHeap(), 0); }

void give_back_pages(const char*, const char*) {}

}  // namespace varnholt
