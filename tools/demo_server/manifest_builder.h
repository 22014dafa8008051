#pragma once
// Builds the launcher's update manifest from a client build folder; shared by
// the demo server (which serves it) and the publishing tool (which writes it).
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace varnholt::tools {

struct LauncherBuild {
  std::filesystem::path exe;  // empty = no launcher offered
  std::string version = "1.0.0";
};

// Digests of a folder's files, recomputed only for files whose size or time
// changed since the last scan.
class FolderDigests {
 public:
  struct Entry {
    std::string path;  // relative, "/" separators
    uint64_t size = 0;
    std::string sha256;
    // Files of at least 4 MiB also get a chunk index, named by its own digest.
    std::string chunk_index_sha256;  // empty when the file has none
    uint64_t chunk_index_size = 0;   // bytes of the index text
  };
  std::vector<Entry> scan(const std::filesystem::path& root);
  // The chunk index whose digest is `sha256`, as served; false when the last
  // scan made none with that digest.
  bool chunk_index(const std::string& sha256, std::string& out);

 private:
  struct Cached {
    uint64_t size = 0;
    std::filesystem::file_time_type mtime;
    std::string sha256;
    std::string chunk_index;  // JSON text
    std::string chunk_index_sha256;
  };
  std::mutex mutex_;
  std::map<std::string, Cached> cache_;
};

// The manifest: versions, the client files under `files_base_url`, and the
// launcher entry when a launcher build is given.
nlohmann::json build_manifest(const std::vector<FolderDigests::Entry>& files, const std::string& files_base_url,
                              const LauncherBuild& launcher, const std::string& launcher_url,
                              const std::string& launcher_sha256, const std::string& client_version,
                              const std::string& asset_version);

// Adds "chunks_url" (chunks_base_url + "/" + index digest + ".json") to every
// element of the manifest's "files" whose file has a chunk index, with the
// index's "chunks_sha256" and "chunks_size", so a signed manifest covers the
// index as well. Launchers that do not know the members fetch such files
// whole, as before.
void add_chunk_urls(nlohmann::json& manifest, const std::vector<FolderDigests::Entry>& files,
                    const std::string& chunks_base_url);

// Percent-encodes each segment of a relative path for use in a URL.
std::string url_path(const std::string& relative);

}  // namespace varnholt::tools
