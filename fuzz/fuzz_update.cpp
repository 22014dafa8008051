// What the server sends about a release besides the manifest, on arbitrary
// text: the first byte chooses the reader (chunk index with its update plan,
// signature file, the manifest's release members, a date, a Content-Range
// value). Each reader's promise about what it accepts is checked.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/update/chunking.h"
#include "core/update/release_trust.h"
#include "net/http_common.h"

namespace {

bool hex_of_length(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

void chunk_index(const std::string& text) {
  varnholt::ChunkIndex index;
  if (!varnholt::read_chunk_index(text, index, nullptr)) return;
  // Chunks follow one another from offset 0 and add up to the size.
  uint64_t at = 0;
  for (const auto& c : index.chunks) {
    if (c.offset != at || !hex_of_length(c.sha256, 64)) __builtin_trap();
    at += c.length;
  }
  if (at != index.size) __builtin_trap();
  // The plan against an old copy made of the index's own first half covers
  // the whole file, in order.
  std::vector<varnholt::Chunk> old(index.chunks.begin(), index.chunks.begin() + index.chunks.size() / 2);
  const varnholt::ChunkPlan plan = varnholt::plan_chunked_update(old, index);
  uint64_t covered = 0, fetched = 0;
  for (const auto& p : plan.pieces) {
    if (p.offset != covered) __builtin_trap();
    covered += p.length;
    if (!p.from_old) fetched += p.length;
  }
  if (covered != index.size || fetched != plan.fetch_bytes) __builtin_trap();
  varnholt::ChunkIndex again;
  if (!varnholt::read_chunk_index(varnholt::chunk_index_json(index), again, nullptr)) __builtin_trap();
  varnholt::ChunkIndex compact;
  if (!varnholt::read_chunk_index(varnholt::compact_chunk_index_json(index), compact, nullptr) ||
      compact.chunks.size() != index.chunks.size() || compact.size != index.size)
    __builtin_trap();
  for (size_t i = 0; i < index.chunks.size(); ++i)
    if (compact.chunks[i].sha256 != index.chunks[i].sha256 || compact.chunks[i].length != index.chunks[i].length)
      __builtin_trap();
}

void signature_file(const std::string& text) {
  std::string key_id, signature;
  if (!varnholt::read_signature_file(text, key_id, signature)) return;
  std::string key_again, signature_again;
  if (!varnholt::read_signature_file(varnholt::signature_file_text(key_id, signature), key_again, signature_again) ||
      key_again != key_id || signature_again != signature)
    __builtin_trap();
}

void date(const std::string& text) {
  std::chrono::sys_seconds t;
  if (!varnholt::parse_rfc3339(text, t)) return;
  std::chrono::sys_seconds again;
  if (!varnholt::parse_rfc3339(varnholt::format_rfc3339_utc(t), again) || again != t) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      chunk_index(text);
      break;
    case 1:
      signature_file(text);
      break;
    case 2: {
      varnholt::ReleaseMembers m;
      const bool object = varnholt::read_release_members(text, m);
      // Every object the reader takes is walked too, and what a renewal
      // leaves out of the content digest lies inside the text.
      std::vector<std::pair<size_t, size_t>> spans;
      const bool walked = varnholt::top_level_value_spans(text, "expires", spans);
      if (object && !walked) __builtin_trap();
      if (m.has_expires && spans.empty()) __builtin_trap();
      size_t at = 0;
      for (const auto& [first, last] : spans) {
        if (first < at || last <= first || last > text.size()) __builtin_trap();
        at = last;
      }
      if (varnholt::release_content_digest(text).size() != 64) __builtin_trap();
      break;
    }
    case 3:
      date(text);
      break;
    default: {
      // The range asked for comes from the text's first bytes.
      const uint64_t offset = text.size() > 0 ? static_cast<uint8_t>(text[0]) : 0;
      const uint64_t length = text.size() > 1 ? static_cast<uint8_t>(text[1]) : 0;
      (void)varnholt::http_detail::content_range_is(text, offset, length);
      break;
    }
  }
  return 0;
}
