#include "platform/read_file.h"

#include <fstream>

namespace varnholt {

// The standard library opens a std::filesystem::path with the platform's own
// form of the name (_wfopen on Windows), so one file serves both platforms.
bool read_file_bytes(const std::filesystem::path& path, std::vector<uint8_t>& out, uint64_t max_bytes) {
  out.clear();
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return false;
  const std::streamoff size = f.tellg();
  if (size < 0 || static_cast<uint64_t>(size) > max_bytes) return false;
  f.seekg(0);
  out.resize(static_cast<size_t>(size));
  if (size > 0 && !f.read(reinterpret_cast<char*>(out.data()), size)) {
    out.clear();
    return false;
  }
  return true;
}

}  // namespace varnholt
