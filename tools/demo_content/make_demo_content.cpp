// Writes the demo server's content folder, the same bytes every run:
//   make_demo_content OUT_DIR DEMO_CLIENT BANNERS_DIR [RELEASE]
// A client build (the demo client as VarnholtClient.exe, game_bundle/index.html,
// a few dozen data files and one 32 MiB world archive, about 56 MiB), two
// patch notes with banners, and the release versions. RELEASE 2 (default 1)
// is the next patch: the world archive differs by a few scattered edits and
// one insertion near its start, the rest is unchanged, so a launcher holding
// release 1 fetches only the archive's changed chunks.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool write(const fs::path& p, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x & 0xFF);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (argc > 4 && std::string(argv[4]) != "1" && std::string(argv[4]) != "2")) {
    std::fprintf(stderr, "usage: make_demo_content OUT_DIR DEMO_CLIENT BANNERS_DIR [1|2]\n");
    return 2;
  }
  const fs::path out = argv[1], client_program = argv[2], banners = argv[3];
  const bool second_release = argc > 4 && std::string(argv[4]) == "2";
  const fs::path client = out / "client";
  std::error_code ec;
  fs::create_directories(client, ec);
  fs::copy_file(client_program, client / "VarnholtClient.exe", fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::fprintf(stderr, "cannot copy %s\n", client_program.string().c_str());
    return 1;
  }
  bool ok = write(client / "game_bundle" / "index.html",
                  "<!doctype html>\n<html lang=\"lt\"><head><meta charset=\"utf-8\"><title>Varnholt</title></head>\n"
                  "<body><h1>Varnholt: Orvendas</h1><p>Demonstracinis žaidimo paketas.</p></body></html>\n");
  const char* const regions[] = {"mistwood", "emberdeep", "orvendas", "ashen_coast"};
  uint32_t seed = 1;
  for (const char* region : regions) {
    for (int i = 0; i < 6; ++i) {
      ok = write(client / "data" / "maps" / region / ("chunk_" + std::to_string(i) + ".pak"),
                 noise(512 * 1024 + 4096 * i, seed++)) && ok;
    }
    ok = write(client / "data" / "audio" / (std::string(region) + ".ogg"), noise(1024 * 1024, seed++)) && ok;
  }
  for (int i = 0; i < 8; ++i) {
    ok = write(client / "data" / "textures" / ("capes_" + std::to_string(i) + ".tex"), noise(384 * 1024, seed++)) && ok;
  }
  ok = write(client / "data" / "summons" / "models.bin", noise(3 * 1024 * 1024, seed++)) && ok;
  ok = write(client / "data" / "config" / "defaults.json", "{\"fov\": 70, \"language\": \"lt\"}\n") && ok;
  std::string archive = noise(32 * 1024 * 1024, 977);
  if (second_release) {
    // 2 KiB of new bytes in each of six places, and 100 bytes inserted near
    // the start, which moves every later byte.
    for (int i = 0; i < 6; ++i) {
      const size_t at = 3 * 1024 * 1024 + static_cast<size_t>(i) * 5 * 1024 * 1024;
      const std::string patch = noise(2048, 5000 + i);
      archive.replace(at, patch.size(), patch);
    }
    archive.insert(4096, noise(100, 4999));
  }
  ok = write(client / "data" / "archives" / "world.pak", archive) && ok;
  ok = write(out / "release.json", second_release
                                       ? "{\"client_version\": \"1.0.4\", \"asset_version\": \"689\", \"release\": 2}\n"
                                       : "{\"client_version\": \"1.0.3\", \"asset_version\": \"688\", \"release\": 1}\n") &&
       ok;
  ok = write(out / "notes.json", R"({"notes": [
  {"version": "v688", "date": "2026-12-18", "title": "Pelenų gelmės: Vorthrax pabunda", "tag": "UPDATE",
   "banner": "patch_banner_emberdeep.png",
   "highlights": ["Naujas pasaulio bosas Vorthrax, Pelenų Valdovas", "Emberdeep požemiai su 3 naujomis zonomis",
                  "20 naujų apsiaustų – iš viso jau 120", "Greitesnis paleidiklio atnaujinimas"]},
  {"version": "v687", "date": "2026-11-30", "title": "Žiemos šventė Varnholte", "tag": "EVENT",
   "banner": "patch_banner_v687.png",
   "highlights": ["Šventinės užduotys visą gruodį", "3D iškvietimų efektai atnaujinti"]}
]}
)") && ok;
  for (const char* b : {"patch_banner_v687.png", "patch_banner_emberdeep.png"}) {
    fs::create_directories(out / "banners", ec);
    fs::copy_file(banners / b, out / "banners" / b, fs::copy_options::overwrite_existing, ec);
    ok = !ec && ok;
  }
  return ok ? 0 : 1;
}
