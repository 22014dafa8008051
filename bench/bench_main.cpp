// On-demand measurements (not part of the test command); bench/run drives
// them and prints the ratios against the reference tools.
//   bench hash FILE
//   bench download URL DEST
//   bench answer URL string|bytes CAP_MIB   (one in-memory GET; CAP_MIB 0 = no cap)
//   bench cycle BASE_DIR SERVER_URL full|quick|normal [LIMIT_KIB [CANCEL_AT_BYTES]]
//     (one update cycle; lock-wait probe; a cancel once that many bytes are published as done)
//   bench render EMPTY|FULL FRAMES                       (headless interface frame time)
//   bench manifest FILE BASE_DIR   (the manifest's reading and its destinations, best of three, by phase)
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <imgui.h>

#include "core/update/chunking.h"
#include "core/update/manifest.h"
#include "core/update/manifest_paths.h"
#include "core/launcher_backend.h"
#include "net/http_client.h"
#include "net/sha256.h"
#include "ui/launcher_ui.h"

using namespace varnholt;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The resident size now (VmRSS), in KiB; -1 when it cannot be read.
long rss_now_kib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// The best of three passes: the machine may be busy with other work.
int hash(const char* file) {
  std::error_code ec;
  const double mib = std::filesystem::file_size(file, ec) / 1048576.0;
  double best = 0;
  bool ok = true;
  for (int pass = 0; pass < 3; ++pass) {
    auto t = clock_type::now();
    ok = ok && !sha256_file_hex(file).empty();
    best = std::max(best, mib / seconds_since(t));
  }
  std::printf("hash_mib_s %.1f\n", best);
  return ok ? 0 : 1;
}

int download(const char* url, const char* dest) {
  std::atomic<bool> cancel{false};
  auto t = clock_type::now();
  std::string err;
  bool ok = http_download_file(url, dest, {}, cancel, &err, 30000);
  double s = seconds_since(t);
  std::error_code ec;
  std::printf("download_mib_s %.1f\npeak_rss_kib %ld\n", std::filesystem::file_size(dest, ec) / 1048576.0 / s,
              peak_rss_kib());
  return ok ? 0 : 1;
}

// One in-memory answer: the process's peak resident size after the call,
// beside the size before it and the bytes the answer held.
int answer(const char* url, const std::string& kind, long cap_mib) {
  HttpOptions options;
  options.timeout_ms = 30000;
  options.max_body_bytes = static_cast<uint64_t>(cap_mib) * 1048576;
  const long before = peak_rss_kib();
  bool ok = false;
  size_t held = 0;
  if (kind == "bytes") {
    std::vector<uint8_t> body;
    ok = http_get_bytes(url, body, options);
    held = body.size();
  } else {
    HttpResult r = http_get_string(url, "", options);
    ok = r.ok;
    held = r.body.size();
  }
  std::printf("answer_ok %d\nanswer_bytes %zu\nrss_before_kib %ld\npeak_rss_kib %ld\n", ok ? 1 : 0, held, before,
              peak_rss_kib());
  return 0;
}

int cycle(const char* base, const char* server, const std::string& mode, int32_t limit_kib, uint64_t cancel_at) {
  BackendFolders f;
  f.base_dir = base;
  f.assets_dir = f.base_dir / "launcher_assets";
  f.config_dir = f.base_dir / "userdata";
  if (mode == "quick") f.bundle_dir = f.base_dir / "game_bundle";
  const long rss_before = rss_now_kib();
  LauncherBackend b(server, f, false);
  if (limit_kib > 0) {
    LauncherSettings s = b.get_settings();
    s.download_limit_kib = limit_kib;
    b.update_settings(s);
  }
  std::atomic<bool> done{false};
  double worst_ms = 0;
  std::thread probe([&] {
    while (!done) {
      auto t = clock_type::now();
      LauncherSnapshot s = b.get_snapshot();
      worst_ms = std::max(worst_ms, seconds_since(t) * 1000.0);
      if (cancel_at > 0 && s.bytes_done >= cancel_at) b.cancel_update();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto t = clock_type::now();
  b.run_update_cycle(mode == "full");
  double s = seconds_since(t);
  done = true;
  probe.join();
  LauncherSnapshot snap = b.get_snapshot();
  std::printf("cycle_seconds %.3f\nbytes_total %llu\nfiles_total %d\nlock_wait_max_ms %.3f\nstatus %s\n", s,
              static_cast<unsigned long long>(snap.bytes_total), snap.files_total, worst_ms, snap.status_text.c_str());
  std::printf("rss_before_kib %ld\npeak_rss_kib %ld\nrss_after_kib %ld\n", rss_before, peak_rss_kib(), rss_now_kib());
  return snap.update_state == UpdateState::ready ? 0 : 1;
}

// Cuts and hashes a file as a launcher does with its old copy.
int chunks(const char* path) {
  auto t = clock_type::now();
  std::vector<Chunk> out;
  const bool ok = chunk_file(path, kSmallChunkParams, out);
  const double s = seconds_since(t);
  std::error_code ec;
  std::printf("chunk_mib_s %.1f\nchunks %zu\n", std::filesystem::file_size(path, ec) / 1048576.0 / s, out.size());
  return ok ? 0 : 1;
}

// Writes the chunk index of a file, as the publisher does.
int chunk_index(const char* path, const char* out_path) {
  std::vector<Chunk> out;
  std::error_code ec;
  if (!chunk_file(path, kSmallChunkParams, out)) return 1;
  std::ofstream f(out_path, std::ios::binary);
  f << compact_chunk_index_json(ChunkIndex{kSmallChunkParams, std::filesystem::file_size(path, ec), std::move(out)});
  return f ? 0 : 1;
}

// The two steps before the first file is looked at, each the best of three.
int manifest(const char* file, const char* base) {
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  double read_s = 1e9, names_s = 1e9;
  size_t entries = 0, named = 0;
  bool ok = true;
  long rss_text = 0, peak_read = 0, peak_names = 0;
  for (int pass = 0; pass < 3; ++pass) {
    Manifest m;
    if (pass == 0) rss_text = rss_now_kib();
    auto t = clock_type::now();
    ok = read_manifest(text, m) && ok;
    read_s = std::min(read_s, seconds_since(t));
    if (pass == 0) peak_read = peak_rss_kib();
    t = clock_type::now();
    const ClientFileDestinations dests(m.files, base, {"VarnholtLauncher.exe"});
    names_s = std::min(names_s, seconds_since(t));
    if (pass == 0) peak_names = peak_rss_kib();
    entries = m.files.size();
    named = 0;
    for (size_t i = 0; i < dests.size(); ++i) named += dests.ignored(i) ? 0 : 1;
  }
  std::printf("manifest_read_seconds %.3f\ndestinations_seconds %.3f\nentries %zu\ndestinations %zu\n", read_s,
              names_s, entries, named);
  // The text is held throughout here (the cycle lets it go once it is read).
  std::printf("rss_with_text_kib %ld\npeak_rss_read_kib %ld\npeak_rss_destinations_kib %ld\n", rss_text, peak_read,
              peak_names);
  return ok ? 0 : 1;
}

int render(bool full, int frames) {
  BackendFolders f;
  f.base_dir = std::filesystem::temp_directory_path() / "varnholt_bench_ui";
  f.assets_dir = f.base_dir / "launcher_assets";
  f.config_dir = f.base_dir / "userdata";
  LauncherBackend b("", f, false);
  if (full) {
    std::lock_guard<std::mutex> lock(b.mutex);
    for (int i = 0; i < 100; ++i) {
      b.snapshot.patch_notes.push_back({"v" + std::to_string(i), "2026-12-01", "Atnaujinimas " + std::to_string(i),
                                        "UPDATE", "", "", {"Pirmas punktas", "Antras punktas", "Trečias", "Ketvirtas"}});
    }
    for (int i = 0; i < 1000; ++i) b.snapshot.online_players.push_back({"Žaidėjas" + std::to_string(i), 50, 900, "mistwood", ""});
    for (int i = 0; i < 200; ++i) b.snapshot.announcements.push_back("Naujiena numeris " + std::to_string(i) + " apie pasaulį");
    for (int i = 0; i < 5; ++i) b.snapshot.top_damagers.emplace_back("Karys" + std::to_string(i), 100000 - i);
  }
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1220, 740);
  apply_varnholt_theme();
  LauncherFonts fonts = load_varnholt_fonts(io, f.assets_dir);
  unsigned char* px = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  LauncherAppUI ui;
  ui.init(GpuContext{}, &b, fonts);
  double per_tab[4] = {0, 0, 0, 0};
  for (int tab = 0; tab < 4; ++tab) {
    ui.active_tab = tab;
    auto t = clock_type::now();
    for (int i = 0; i < frames; ++i) {
      io.DeltaTime = 1.0f / 60.0f;
      ImGui::NewFrame();
      bool c = false, m = false;
      ui.render(nullptr, io.DeltaTime, i / 60.0f, c, m);
      ImGui::Render();
    }
    per_tab[tab] = seconds_since(t) * 1000.0 / frames;
  }
  std::printf("render_ms play %.3f patches %.3f world %.3f settings %.3f\n", per_tab[0], per_tab[1], per_tab[2],
              per_tab[3]);
  ui.shutdown();
  ImGui::DestroyContext();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "hash" && argc > 2) return hash(argv[2]);
  if (cmd == "download" && argc > 3) return download(argv[2], argv[3]);
  if (cmd == "answer" && argc > 4) return answer(argv[2], argv[3], std::atol(argv[4]));
  if (cmd == "chunks" && argc > 2) return chunks(argv[2]);
  if (cmd == "chunk-index" && argc > 3) return chunk_index(argv[2], argv[3]);
  if (cmd == "cycle" && argc > 4) {
    return cycle(argv[2], argv[3], argv[4], argc > 5 ? std::atoi(argv[5]) : 0,
                 argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 0);
  }
  if (cmd == "manifest" && argc > 3) return manifest(argv[2], argv[3]);
  if (cmd == "render" && argc > 3) return render(std::string(argv[2]) == "FULL", std::atoi(argv[3]));
  std::fprintf(stderr, "usage: see bench/bench_main.cpp\n");
  return 2;
}
