/*
 * Cuts files into chunks at places chosen by their content, so an edit tends to change only the
 * chunks near it, and plans an update from the chunks two versions share. Bytes run through a
 * collector that feeds the cutter and hashes each chunk. The resulting list can be written as a
 * JSON index, read back with strict checks, and compared with an old copy's chunks to give runs to
 * copy and ranges to fetch. Both sides must use the same parameters, or their cuts, and so their
 * digests, will not match.
 */
#include "core/chunking.h"

#include <array>
#include <fstream>
#include <unordered_map>

#include "core/json_read.h"
#include "net/sha256.h"

namespace varnholt {

namespace {

// The gear table of parameter set version 1: 256 values of splitmix64 from a
// fixed seed. Publisher and launcher must use the very same table.
const std::array<uint64_t, 256>& gear_table() {
  // Built once on first use; C++ makes the initialisation of a local static safe between threads.
  static const std::array<uint64_t, 256> table = [] {
    std::array<uint64_t, 256> t{};
    uint64_t state = 0x7661726e686f6c74ull;
    for (auto& v : t) {
      uint64_t z = (state += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      v = z ^ (z >> 31);
    }
    return t;
  }();
  return table;
}

// Gives the exponent of a power of two and -1 for other values: 65536 gives 16, while 65537 stops
// at 17 bits, fails the comparison and gives -1.
int log2_exact(uint32_t v) {
  int bits = 0;
  while ((1u << bits) < v) ++bits;
  return (1u << bits) == v ? bits : -1;
}

// The top `bits` bits of the hash: the gear hash shifts left once a byte, so
// its high bits depend on the last 64 bytes, its low bits only on the last few.
uint64_t top_bits_mask(int bits) { return bits <= 0 ? 0 : (bits >= 64 ? ~0ull : ~0ull << (64 - bits)); }

// Upper-case digits are refused, because digests are later matched as plain strings, where case
// counts.
bool is_hex_digest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool fail(std::string* error_out, const char* text) {
  if (error_out) *error_out = text;
  return false;
}

// Cuts a stream and hashes each chunk as its bytes go by.
class ChunkCollector {
 public:
  ChunkCollector(const ChunkParams& params, std::vector<Chunk>& out) : cutter_(params), out_(out) {}
  void feed(const uint8_t* data, size_t n) {
    // One buffer may hold several chunk ends, so scan is called again on the rest until all bytes
    // are used. A chunk may also span several feed calls.
    while (n > 0) {
      bool cut = false;
      size_t used = cutter_.scan(data, n, cut);
      hasher_.update(data, used);
      length_ += used;
      if (cut) close();
      data += used;
      n -= used;
    }
  }
  // The last chunk ends with the input, not at a cut, so it may be shorter than min_size. Empty
  // input gives no chunk at all.
  void finish() {
    if (length_ > 0) close();
  }

 private:
  void close() {
    out_.push_back(Chunk{offset_, static_cast<uint32_t>(length_), hasher_.finish_hex()});
    offset_ += length_;
    length_ = 0;
    // Each digest covers one chunk alone, so the next one needs a fresh hasher.
    hasher_ = Sha256Hasher();
  }
  ChunkCutter cutter_;
  std::vector<Chunk>& out_;
  Sha256Hasher hasher_;
  uint64_t offset_ = 0, length_ = 0;
};

}  // namespace

// The average must be a power of two from 4096 bytes to 4 MiB, since the cut masks are made from
// its exponent. The 16 MiB limit on max_size also keeps chunk lengths within 32 bits.
bool chunk_params_supported(const ChunkParams& p) {
  const int avg_bits = log2_exact(p.avg_size);
  return p.version == 1 && avg_bits >= 12 && avg_bits <= 22 && p.min_size >= 64 && p.min_size <= p.avg_size &&
         p.avg_size <= p.max_size && p.max_size <= 16u * 1024 * 1024;
}

ChunkCutter::ChunkCutter(const ChunkParams& params) : params_(params) {
  // Normalised cutting: harder to cut before the average size, easier after,
  // which keeps most chunks near the average.
  const int bits = log2_exact(params.avg_size);
  // For an average of 65536, bits is 16: below the average 18 top bits must be zero, about 1
  // chance in 262144 per byte, and from there on 14 bits, about 1 in 16384. Parameters should pass
  // chunk_params_supported first: an exponent of -1 would make the large mask zero, which cuts at
  // every byte it is tested on.
  mask_small_ = top_bits_mask(bits + 2);
  mask_large_ = top_bits_mask(bits - 2);
}

// Returns how many bytes were used, and sets cut when the chunk ends right after them. The hash
// and length persist between calls, so the cuts do not depend on how the input is split into
// buffers.
size_t ChunkCutter::scan(const uint8_t* data, size_t n, bool& cut) {
  cut = false;
  const auto& gear = gear_table();
  size_t i = 0;
  // The first min_size bytes of a chunk never end it: skip them unhashed.
  if (length_ < params_.min_size) {
    // With min_size 16384 and 10000 bytes already counted, a buffer of 4000 is skipped whole, and
    // the next call skips the remaining 2384.
    const size_t skip = std::min<size_t>(n, params_.min_size - length_);
    length_ += static_cast<uint32_t>(skip);
    i = skip;
  }
  while (i < n) {
    hash_ = (hash_ << 1) + gear[data[i++]];
    ++length_;
    const uint64_t mask = length_ < params_.avg_size ? mask_small_ : mask_large_;
    // The length test forces a cut where the content offers none, such as in long repetitive data.
    if ((hash_ & mask) == 0 || length_ >= params_.max_size) {
      cut = true;
      // Starting again from zero makes the next cuts depend only on bytes after this one, so two
      // files that share a cut and the data after it go on cutting alike.
      hash_ = 0;
      length_ = 0;
      return i;
    }
  }
  return i;
}

std::vector<Chunk> chunk_bytes(const uint8_t* data, size_t n, const ChunkParams& params) {
  std::vector<Chunk> out;
  ChunkCollector collector(params, out);
  collector.feed(data, n);
  collector.finish();
  return out;
}

// The list is built aside and moved into out only at the end, so a failed read leaves the caller's
// list as it was.
bool chunk_file(const std::filesystem::path& path, const ChunkParams& params, std::vector<Chunk>& out) {
  std::vector<Chunk> chunks;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  // std::filesystem::path opens with the wide-character name on Windows.
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  ChunkCollector collector(params, chunks);
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    f.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    const size_t n = static_cast<size_t>(f.gcount());
    // The last read usually comes up short and sets the fail state, so its bytes are fed before
    // the stream is tested. A file of exactly 1 MiB takes a second read of 0 bytes, which feeds
    // nothing.
    collector.feed(buffer.data(), n);
    if (!f) {
      if (f.bad() || !f.eof()) return false;  // a read error is not the end of the file
      break;
    }
  }
  collector.finish();
  out = std::move(chunks);
  return true;
}

std::string chunk_index_json(const ChunkIndex& index) {
  Json chunks = Json::array();
  for (const Chunk& c : index.chunks)
    chunks.push_back(Json{{"offset", c.offset}, {"length", c.length}, {"sha256", c.sha256}});
  Json doc = {{"chunking",
               {{"version", index.params.version},
                {"min", index.params.min_size},
                {"avg", index.params.avg_size},
                {"max", index.params.max_size}}},
              {"size", index.size},
              {"chunks", std::move(chunks)}};
  return doc.dump();
}

// Accepts an index only when its chunks cover the file from 0 to size without gap or overlap; out
// is written only after every check has passed.
bool read_chunk_index(const std::string& text, ChunkIndex& out, std::string* error_out) {
  if (text.size() > kChunkIndexMaxBytes) return fail(error_out, "chunk index too large");
  // Exceptions are switched off here, so bad JSON comes back as a discarded value.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail(error_out, "chunk index is not a JSON object");
  auto unsigned_member = [](const Json& obj, const char* key, uint64_t& v) {
    auto it = obj.find(key);
    // Negative numbers, fractions and numbers given as strings all fail this test.
    if (it == obj.end() || !it->is_number_unsigned()) return false;
    v = it->get<uint64_t>();
    return true;
  };
  ChunkIndex index;
  auto params = doc.find("chunking");
  uint64_t version = 0, min = 0, avg = 0, max = 0;
  if (params == doc.end() || !params->is_object() || !unsigned_member(*params, "version", version) ||
      !unsigned_member(*params, "min", min) || !unsigned_member(*params, "avg", avg) ||
      !unsigned_member(*params, "max", max) || version > 1000 || max > UINT32_MAX)
    return fail(error_out, "chunk index has no usable parameter set");
  index.params = ChunkParams{static_cast<int>(version), static_cast<uint32_t>(min), static_cast<uint32_t>(avg),
                             static_cast<uint32_t>(max)};
  if (!chunk_params_supported(index.params)) return fail(error_out, "unknown chunk parameter set");
  auto chunks = doc.find("chunks");
  if (!unsigned_member(doc, "size", index.size) || chunks == doc.end() || !chunks->is_array())
    return fail(error_out, "chunk index has no size or no chunk list");
  uint64_t next = 0;
  index.chunks.reserve(chunks->size());
  for (const Json& c : *chunks) {
    Chunk chunk;
    uint64_t length = 0;
    auto sha = c.is_object() ? c.find("sha256") : c.end();
    if (!c.is_object() || !unsigned_member(c, "offset", chunk.offset) || !unsigned_member(c, "length", length) ||
        sha == c.end() || !sha->is_string())
      return fail(error_out, "malformed chunk entry");
    chunk.sha256 = sha->get<std::string>();
    // Chunks of 100 and 50 bytes must have offsets 0 and 100, with a size of 150. The length limit
    // also makes the narrowing to 32 bits below lossless.
    if (chunk.offset != next || length == 0 || length > index.params.max_size || !is_hex_digest(chunk.sha256))
      return fail(error_out, "chunk entries do not describe the file");
    chunk.length = static_cast<uint32_t>(length);
    next += length;
    if (next > index.size) return fail(error_out, "chunk entries do not describe the file");
    index.chunks.push_back(std::move(chunk));
  }
  // Catches a list that stops short of the size. An empty list passes only with size 0.
  if (next != index.size) return fail(error_out, "chunk entries do not describe the file");
  out = std::move(index);
  return true;
}

// Relies on the wanted chunks being in file order without gaps, as read_chunk_index ensures. With
// old chunks A (0, 100 bytes) and B (100, 50 bytes), a wanted A, B, X of 30 bytes gives one copy
// of 150 bytes and one fetch of 30 at offset 150.
ChunkPlan plan_chunked_update(const std::vector<Chunk>& old_chunks, const ChunkIndex& wanted) {
  // Where each chunk of the old copy starts, by content; the first copy wins.
  std::unordered_map<std::string, const Chunk*> old_by_digest;
  old_by_digest.reserve(old_chunks.size());
  // The map points into old_chunks, which is not changed while the plan is made.
  for (const Chunk& c : old_chunks) old_by_digest.emplace(c.sha256, &c);
  ChunkPlan plan;
  for (const Chunk& c : wanted.chunks) {
    auto it = old_by_digest.find(c.sha256);
    const bool have = it != old_by_digest.end() && it->second->length == c.length;
    ChunkPiece* last = plan.pieces.empty() ? nullptr : &plan.pieces.back();
    if (have) {
      const uint64_t old_offset = it->second->offset;
      // Neighbours in the new file merge only if they also touch in the old copy. A wanted A, A
      // gives two pieces, because the second starts at old offset 0 again, not at 100.
      if (last && last->from_old && last->old_offset + last->length == old_offset) {
        last->length += c.length;
      } else {
        plan.pieces.push_back(ChunkPiece{c.offset, c.length, true, old_offset});
      }
    } else {
      plan.fetch_bytes += c.length;
      // Fetched chunks that follow each other always join, so a long changed stretch costs one
      // range request.
      if (last && !last->from_old) {
        last->length += c.length;
      } else {
        plan.pieces.push_back(ChunkPiece{c.offset, c.length, false, 0});
      }
    }
  }
  return plan;
}

}  // namespace varnholt
