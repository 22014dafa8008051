#pragma once
// Byte counts as the player reads them in status texts: one decimal with a
// decimal comma, in the binary units the other status texts use ("MB" for
// 1,048,576 bytes): "1,2 GB", "350,0 MB", "12,5 KB".
#include <cstdint>
#include <string>

namespace varnholt {

std::string size_text(uint64_t bytes);

}  // namespace varnholt
