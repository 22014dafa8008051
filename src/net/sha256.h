#pragma once
#include <filesystem>
#include <string>

namespace varnholt {

// SHA-256 of a whole file as 64 lower-case hexadecimal digits, read in
// 64 KiB blocks; "" when the file cannot be opened or read to its end.
std::string sha256_file_hex(const std::filesystem::path& path);

}  // namespace varnholt
