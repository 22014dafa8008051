// The update manifest reader on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  varnholt::Manifest m;
  varnholt::read_manifest(std::string(reinterpret_cast<const char*>(data), size), m);
  return 0;
}
