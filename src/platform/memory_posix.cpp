#include "platform/memory.h"

#include <malloc.h>

namespace varnholt {

void return_freed_memory() { ::malloc_trim(0); }

}  // namespace varnholt
