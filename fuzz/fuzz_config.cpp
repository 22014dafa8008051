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
// The private folder, removed when the run ends.
struct Root {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("varnholt_fuzz_config_" + std::to_string(::getpid()));
  Root() {
    std::filesystem::create_directories(dir / "config");
    std::filesystem::permissions(dir / "config", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(dir / "launcher" / "launcher_assets");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ~Root() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const std::filesystem::path& root() {
  static const Root r;
  return r.dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& dir = root();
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
