// The configuration file load on arbitrary bytes, through the backend on a
// private temporary folder (no keyring: the session store falls back to its
// file form).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/launcher_backend.h"

namespace {
std::filesystem::path root() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("varnholt_fuzz_config_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d / "config");
    std::filesystem::permissions(d / "config", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(d / "launcher" / "launcher_assets");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    return d;
  }();
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto dir = root();
  {
    std::ofstream out(dir / "config" / "launcher_config.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  varnholt::BackendFolders f;
  f.base_dir = dir / "launcher";
  f.config_dir = dir / "config";
  f.assets_dir = dir / "launcher" / "launcher_assets";
  varnholt::LauncherBackend backend("", f, false);
  (void)backend.get_settings();
  return 0;
}
