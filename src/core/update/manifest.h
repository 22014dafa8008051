#pragma once
// The update manifest, read straight from the response text without building
// a document tree (a manifest can list a hundred thousand files).
#include <cstdint>
#include <string>
#include <vector>

namespace varnholt {

struct ManifestEntry {
  std::string path;
  std::string url;
  std::string sha256;
  uint64_t size = 0;
  bool negative_size = false;  // "size" below zero: no file on disk matches the entry
  std::string chunks_url;      // optional chunk index of the file; "" when absent or not a text
  // The index's own SHA-256 and size, named by the publisher beside
  // "chunks_url" so a signed manifest covers the index too. Both empty/0 when
  // absent (an older publisher); when only one is given, or either has another
  // type, the entry has no usable index and chunks_url is "".
  std::string chunks_sha256;
  uint64_t chunks_size = 0;
};

// A place that serves the same content-addressed tree as the origin
// ("objects/<first two hex>/<sha256>" below `url`).
struct ManifestMirror {
  std::string url;
  uint32_t weight = 1;  // its share of the work among equals, 1 to kMaxMirrorWeight
};

constexpr uint32_t kMaxMirrorWeight = 1000;
// More mirrors than this are not read: each one costs a connection at worst.
constexpr size_t kMaxMirrors = 16;

struct Manifest {
  std::string launcher_version = "1.0.0";
  std::string client_version = "1.0.0";
  std::string asset_version = "687";
  std::string launcher_exe_url;
  std::vector<ManifestEntry> files;  // empty when "files" is absent or not an array
  // The optional top-level "mirrors": an array whose elements are a base URL
  // (a text) or {"url": text, "weight": number, a fraction dropped}. An element that is
  // neither, names no http(s) URL or has a weight outside 1 to
  // kMaxMirrorWeight is left out (the manifest stays good); so is every
  // element after the first kMaxMirrors.
  std::vector<ManifestMirror> mirrors;
};

// False when the text is not JSON, not an object, when one of the four text
// members has another type, or when "files" is an array holding an element
// that is not an object or whose "path", "url", "sha256" (texts) or "size"
// (a number) has another type. As with a document, a repeated member counts
// by its last occurrence (a repeated "files" by its last value, whole). A
// "size" is an unsigned count of bytes: a fraction is dropped, and a value
// below zero sets `negative_size`.
bool read_manifest(const std::string& text, Manifest& out);

// The same for a text not needed afterwards: the memory of what has been
// read is given back while the rest is read, so that a large manifest never
// needs its whole text and all its entries at once. `text` is left empty.
bool read_manifest_consuming(std::string& text, Manifest& out);

}  // namespace varnholt
