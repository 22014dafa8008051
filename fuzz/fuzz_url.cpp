// URL splitting and redirect resolution on arbitrary text: the first line is
// the URL, the rest a Location value resolved against it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/http_client.h"
#include "net/http_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  const std::string url = text.substr(0, nl);
  varnholt::CrackedUrl c = varnholt::crack_url(url);
  if (c.ok) {
    if (c.path.empty() || c.path.front() != '/') __builtin_trap();
    for (char ch : c.path) {
      if (static_cast<unsigned char>(ch) <= 0x20 || static_cast<unsigned char>(ch) >= 0x7F || ch == '#') __builtin_trap();
    }
    if (nl != std::string::npos) {
      const std::string target = varnholt::http_detail::redirect_target(c, text.substr(nl + 1));
      if (!target.empty() && !varnholt::crack_url(target).ok) __builtin_trap();
    }
  }
  return 0;
}
