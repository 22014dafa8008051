#pragma once
#include <cstdint>
#include <filesystem>
#include <vector>

namespace varnholt {

// Reads a whole file of at most `max_bytes` into `out`. The path is opened as
// it is (UTF-16 on Windows), so names outside the ANSI code page work. False
// when the file cannot be opened or read, or is larger; `out` is then empty.
bool read_file_bytes(const std::filesystem::path& path, std::vector<uint8_t>& out, uint64_t max_bytes);

}  // namespace varnholt
