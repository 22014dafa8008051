// Writes a static release tree that any web server or CDN can host at the
// launcher's server address:
//   publish --client DIR --base-url URL --out DIR
//           [--launcher EXE --launcher-version V] [--notes FILE --banners DIR]
//           [--client-version V] [--asset-version V]
// Produces OUT/api/launcher/manifest.json, OUT/api/launcher/patch-notes,
// OUT/files/... (the client build), OUT/banners/... and OUT/launcher/...
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "demo_server/manifest_builder.h"
#include "net/sha256.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool write(const fs::path& p, const std::string& text) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

std::string strip_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> o;
  for (int i = 1; i + 1 < argc; i += 2) o[argv[i]] = argv[i + 1];
  if (!o.count("--client") || !o.count("--base-url") || !o.count("--out")) {
    std::fprintf(stderr,
                 "usage: publish --client DIR --base-url URL --out DIR [--launcher EXE --launcher-version V]\n"
                 "               [--notes FILE --banners DIR] [--client-version V] [--asset-version V]\n");
    return 2;
  }
  const fs::path client = o["--client"], out = o["--out"];
  const std::string base = strip_slashes(o["--base-url"]);
  std::error_code ec;
  if (!fs::is_directory(client, ec)) {
    std::fprintf(stderr, "publish: %s is not a folder\n", client.string().c_str());
    return 1;
  }
  fs::create_directories(out / "files", ec);
  fs::copy(client, out / "files", fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "publish: cannot copy the client build: %s\n", ec.message().c_str());
    return 1;
  }
  varnholt::tools::FolderDigests digests;
  auto files = digests.scan(client);
  varnholt::tools::LauncherBuild launcher;
  std::string launcher_sha;
  if (o.count("--launcher")) {
    launcher.exe = o["--launcher"];
    launcher.version = o.count("--launcher-version") ? o["--launcher-version"] : "1.0.1";
    launcher_sha = varnholt::sha256_file_hex(launcher.exe);
    if (launcher_sha.empty()) {
      std::fprintf(stderr, "publish: cannot read %s\n", launcher.exe.string().c_str());
      return 1;
    }
    fs::create_directories(out / "launcher", ec);
    fs::copy_file(launcher.exe, out / "launcher" / "VarnholtLauncher.exe", fs::copy_options::overwrite_existing, ec);
  }
  json manifest = varnholt::tools::build_manifest(
      files, base + "/files", launcher, base + "/launcher/VarnholtLauncher.exe", launcher_sha,
      o.count("--client-version") ? o["--client-version"] : "1.0.0",
      o.count("--asset-version") ? o["--asset-version"] : "687");
  bool ok = write(out / "api" / "launcher" / "manifest.json", manifest.dump(2));

  json notes = {{"notes", json::array()}};
  if (o.count("--notes")) {
    std::ifstream f(o["--notes"], std::ios::binary);
    try {
      json doc = json::parse(std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()));
      for (json n : doc.at("notes")) {
        if (n.contains("banner") && n["banner"].is_string()) {
          n["banner_png_url"] = base + "/banners/" + varnholt::tools::url_path(n["banner"].get<std::string>());
          n.erase("banner");
        }
        notes["notes"].push_back(n);
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "publish: bad notes file: %s\n", e.what());
      return 1;
    }
  }
  if (o.count("--banners")) {
    fs::create_directories(out / "banners", ec);
    fs::copy(o["--banners"], out / "banners", fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  }
  ok = write(out / "api" / "launcher" / "patch-notes", notes.dump(2)) && ok;
  std::printf("publish: %zu files, manifest at %s/api/launcher/manifest.json\n", files.size(), base.c_str());
  return ok ? 0 : 1;
}
