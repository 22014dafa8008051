#include "demo_server/manifest_builder.h"

#include <algorithm>

#include "core/update/chunking.h"
#include "net/sha256.h"

namespace varnholt::tools {

std::vector<FolderDigests::Entry> FolderDigests::scan(const std::filesystem::path& root) {
  std::vector<Entry> out;
  std::error_code ec;
  std::map<std::string, Cached> next;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string rel = it->path().lexically_relative(root).generic_string();
    const uint64_t size = it->file_size();
    const auto mtime = it->last_write_time();
    Cached c;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto hit = cache_.find(rel);
      if (hit != cache_.end() && hit->second.size == size && hit->second.mtime == mtime) c = hit->second;
    }
    if (c.sha256.empty()) {
      c = Cached{size, mtime, sha256_file_hex(it->path()), {}, {}};
      std::vector<Chunk> chunks;
      // New indexes: small chunks, in the compact form.
      const ChunkParams params = kSmallChunkParams;
      if (!c.sha256.empty() && size >= kChunkedFileMinSize && chunk_file(it->path(), params, chunks)) {
        c.chunk_index = compact_chunk_index_json(ChunkIndex{params, size, std::move(chunks)});
        Sha256Hasher h;
        h.update(c.chunk_index.data(), c.chunk_index.size());
        c.chunk_index_sha256 = h.finish_hex();
      }
    }
    if (c.sha256.empty()) continue;  // unreadable: not offered
    next[rel] = c;
    out.push_back({rel, size, c.sha256, c.chunk_index_sha256, c.chunk_index.size()});
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  std::lock_guard<std::mutex> lock(mutex_);
  cache_ = std::move(next);
  return out;
}

bool FolderDigests::chunk_index(const std::string& sha256, std::string& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [path, c] : cache_) {
    if (!c.chunk_index_sha256.empty() && c.chunk_index_sha256 == sha256) {
      out = c.chunk_index;
      return true;
    }
  }
  return false;
}

void add_chunk_urls(nlohmann::json& manifest, const std::vector<FolderDigests::Entry>& files,
                    const std::string& chunks_base_url) {
  std::map<std::string, const FolderDigests::Entry*> by_path;
  for (const auto& f : files)
    if (!f.chunk_index_sha256.empty()) by_path[f.path] = &f;
  auto list = manifest.find("files");
  if (list == manifest.end() || !list->is_array()) return;
  for (auto& element : *list) {
    auto path = element.find("path");
    if (path == element.end() || !path->is_string()) continue;
    auto hit = by_path.find(path->get<std::string>());
    if (hit == by_path.end()) continue;
    element["chunks_url"] = chunks_base_url + "/" + hit->second->chunk_index_sha256 + ".json";
    element["chunks_sha256"] = hit->second->chunk_index_sha256;
    element["chunks_size"] = hit->second->chunk_index_size;
  }
}

std::string url_path(const std::string& relative) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : relative) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

nlohmann::json build_manifest(const std::vector<FolderDigests::Entry>& files, const std::string& files_base_url,
                              const LauncherBuild& launcher, const std::string& launcher_url,
                              const std::string& launcher_sha256, const std::string& client_version,
                              const std::string& asset_version) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& f : files) {
    if (f.path == "VarnholtLauncher.exe") continue;  // the launcher is offered separately
    list.push_back({{"path", f.path}, {"url", files_base_url + "/" + url_path(f.path)}, {"size", f.size},
                    {"sha256", f.sha256}});
  }
  nlohmann::json m = {{"client_version", client_version}, {"asset_version", asset_version}};
  if (!launcher.exe.empty() && !launcher_sha256.empty()) {
    m["launcher_version"] = launcher.version;
    m["launcher_exe_url"] = launcher_url;
    std::error_code ec;
    list.push_back({{"path", "VarnholtLauncher.exe"},
                    {"url", launcher_url},
                    {"size", std::filesystem::file_size(launcher.exe, ec)},
                    {"sha256", launcher_sha256}});
  } else {
    m["launcher_version"] = "1.0.0";
  }
  m["files"] = list;
  return m;
}

}  // namespace varnholt::tools
