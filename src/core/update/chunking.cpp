#include "core/update/chunking.h"

#include <algorithm>
#include <array>
#include <bit>
#include <fstream>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/json_events.h"
#include "core/json_read.h"
#include "net/sha256.h"

namespace varnholt {

namespace {

// The gear table of parameter set version 1: 256 values of splitmix64 from a
// fixed seed. Publisher and launcher must use the very same table.
const std::array<uint64_t, 256>& gear_table() {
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

// The exponent of a power of two; -1 for anything else (0 and values above
// 2^31 included).
int log2_exact(uint32_t v) { return std::has_single_bit(v) ? std::countr_zero(v) : -1; }

// The top `bits` bits of the hash: the gear hash shifts left once a byte, so
// its high bits depend on the last 64 bytes, its low bits only on the last few.
uint64_t top_bits_mask(int bits) { return bits <= 0 ? 0 : (bits >= 64 ? ~0ull : ~0ull << (64 - bits)); }

bool is_hex_digest(const std::string& s) {
  if (s.size() != 64) return false;
  // Every character is looked at, with no branch on each: the digits of a
  // digest are random, and an index holds tens of thousands of them.
  bool ok = true;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    ok &= (static_cast<unsigned char>(u - '0') < 10) | (static_cast<unsigned char>(u - 'a') < 6);
  }
  return ok;
}

bool fail(std::string* error_out, const char* text) {
  if (error_out) *error_out = text;
  return false;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_of(const std::vector<uint8_t>& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (n > 1) v |= uint32_t{bytes[i + 1]} << 8;
    if (n > 2) v |= bytes[i + 2];
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += n > 1 ? kBase64[(v >> 6) & 63] : '=';
    out += n > 2 ? kBase64[v & 63] : '=';
  }
  return out;
}

// Strict base64: the standard alphabet, '=' padding only at the end, whole
// groups of four. False for anything else.
bool bytes_of_base64(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 4 != 0) return false;
  int value_of[256];
  std::fill(std::begin(value_of), std::end(value_of), -1);
  for (int i = 0; i < 64; ++i) value_of[static_cast<unsigned char>(kBase64[i])] = i;
  out.clear();
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = k >= 4 - pad ? 0 : value_of[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return false;
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

int hex_value(char c) { return c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1); }

// Cuts a stream and hashes each chunk as its bytes go by.
class ChunkCollector {
 public:
  ChunkCollector(const ChunkParams& params, std::vector<Chunk>& out) : cutter_(params), out_(out) {}
  void feed(const uint8_t* data, size_t n) {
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
  void finish() {
    if (length_ > 0) close();
  }

 private:
  void close() {
    out_.push_back(Chunk{offset_, static_cast<uint32_t>(length_), hasher_.finish_hex()});
    offset_ += length_;
    length_ = 0;
    hasher_ = Sha256Hasher();
  }
  ChunkCutter cutter_;
  std::vector<Chunk>& out_;
  Sha256Hasher hasher_;
  uint64_t offset_ = 0, length_ = 0;
};

}  // namespace

bool chunk_params_supported(const ChunkParams& p) {
  const int avg_bits = log2_exact(p.avg_size);
  return p.version == 1 && avg_bits >= 12 && avg_bits <= 22 && p.min_size >= 64 && p.min_size <= p.avg_size &&
         p.avg_size <= p.max_size && p.max_size <= 16u * 1024 * 1024;
}

ChunkCutter::ChunkCutter(const ChunkParams& params) : params_(params) {
  // Normalised cutting: harder to cut before the average size, easier after,
  // which keeps most chunks near the average.
  const int bits = log2_exact(params.avg_size);
  mask_small_ = top_bits_mask(bits + 2);
  mask_large_ = top_bits_mask(bits - 2);
}

size_t ChunkCutter::scan(const uint8_t* data, size_t n, bool& cut) {
  cut = false;
  const uint64_t* const gear = gear_table().data();
  // The state lives in locals while the bytes go by: the byte pointer may
  // alias the members, which would otherwise force a store per byte.
  uint64_t hash = hash_;
  uint64_t length = length_;
  size_t i = 0;
  // The first min_size bytes of a chunk never end it: skip them unhashed.
  if (length < params_.min_size) {
    const size_t skip = std::min<size_t>(n, params_.min_size - length);
    length += skip;
    i = skip;
  }
  // Up to the average size the stricter mask, then the looser one up to the
  // maximum; each stretch is a tight loop.
  const struct {
    uint64_t end;
    uint64_t mask;
  } stretches[] = {{params_.avg_size - 1, mask_small_}, {params_.max_size, mask_large_}};
  for (const auto& stretch : stretches) {
    if (length >= stretch.end) continue;
    const size_t stop = i + static_cast<size_t>(std::min<uint64_t>(n - i, stretch.end - length));
    const size_t from = i;
    const uint64_t mask = stretch.mask;
    // Two bytes a step: the hash after the second byte is computed straight
    // from the one before the first, which halves the dependency chain; both
    // positions are still tested, so the cut points are those of one byte a
    // step.
    while (i + 2 <= stop) {
      const uint64_t a = gear[data[i]], b = gear[data[i + 1]];
      const uint64_t after_first = (hash << 1) + a;
      const uint64_t after_second = (hash << 2) + ((a << 1) + b);
      if (((after_first & mask) == 0) | ((after_second & mask) == 0)) {
        const bool first = (after_first & mask) == 0;
        hash = first ? after_first : after_second;
        i += first ? 1 : 2;
        cut = true;
        break;
      }
      hash = after_second;
      i += 2;
    }
    if (!cut && i < stop) {
      hash = (hash << 1) + gear[data[i++]];
      cut = (hash & mask) == 0;
    }
    if (cut) {
      length += i - from;
      break;
    }
    length += i - from;
    if (i == n) break;
  }
  if (!cut && length >= params_.max_size) cut = true;
  if (cut) {
    hash = 0;
    length = 0;
  }
  hash_ = hash;
  length_ = static_cast<uint32_t>(length);
  return i;
}

std::vector<Chunk> chunk_bytes(const uint8_t* data, size_t n, const ChunkParams& params) {
  std::vector<Chunk> out;
  ChunkCollector collector(params, out);
  collector.feed(data, n);
  collector.finish();
  return out;
}

namespace {

// The chunks of one read window whose bytes are all in the window, hashed on
// helper threads while the next window is read and cut.
class WindowHashes {
 public:
  ~WindowHashes() { join(); }
  void add(const uint8_t* data, size_t n) { spans_.push_back({data, n}); }
  size_t size() const { return spans_.size(); }
  // Hashes the spans on up to `threads` threads; inline when none can start.
  void start(unsigned threads) {
    digests_.assign(spans_.size(), std::string());
    const size_t count = spans_.size();
    const size_t per = (count + threads - 1) / std::max(1u, threads);
    size_t next = 0;
    while (next < count) {
      const size_t begin = next, end = std::min(count, next + std::max<size_t>(per, 1));
      next = end;
      try {
        threads_.emplace_back([this, begin, end] { hash(begin, end); });
      } catch (const std::system_error&) {
        hash(begin, end);
      }
    }
  }
  // Waits for the hashing and hands the digests over in order.
  void finish_into(std::vector<Chunk>& chunks, size_t first) {
    join();
    for (size_t i = 0; i < digests_.size(); ++i) chunks[first + i].sha256 = std::move(digests_[i]);
    spans_.clear();
    digests_.clear();
  }

 private:
  void hash(size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      Sha256Hasher h;
      h.update(spans_[i].first, spans_[i].second);
      digests_[i] = h.finish_hex();
    }
  }
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  std::vector<std::pair<const uint8_t*, size_t>> spans_;
  std::vector<std::string> digests_;
  std::vector<std::thread> threads_;
};

}  // namespace

bool chunk_file(const std::filesystem::path& path, const ChunkParams& params, std::vector<Chunk>& out) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  // std::filesystem::path opens with the wide-character name on Windows.
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  // Two buffers take turns: while the chunks of one are hashed on helper
  // threads, the next window is read into the other and cut. The bytes of a
  // chunk that runs past a window are carried to the start of the next, so a
  // buffer holds a window plus at most one chunk.
  constexpr size_t kWindow = 4u << 20;
  const size_t capacity = kWindow + params.max_size;
  std::vector<uint8_t> buffers[2] = {std::vector<uint8_t>(capacity), std::vector<uint8_t>(capacity)};
  WindowHashes hashes[2];
  size_t first_of[2] = {0, 0};
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u) - 1;
  ChunkCutter cutter(params);
  std::vector<Chunk> chunks;
  uint64_t chunk_offset = 0;  // where the unfinished chunk starts in the file
  size_t carry = 0;           // its bytes already at the start of the buffer
  for (int turn = 0;; turn ^= 1) {
    uint8_t* const buf = buffers[turn].data();
    f.read(reinterpret_cast<char*>(buf + carry), static_cast<std::streamsize>(kWindow));
    const size_t total = carry + static_cast<size_t>(f.gcount());
    const bool at_end = !f;
    if (at_end && (f.bad() || !f.eof())) return false;  // a read error is not the end of the file
    size_t pos = carry, start = 0;
    while (pos < total) {
      bool cut = false;
      pos += cutter.scan(buf + pos, total - pos, cut);
      if (!cut) break;
      chunks.push_back(Chunk{chunk_offset, static_cast<uint32_t>(pos - start), {}});
      hashes[turn].add(buf + start, pos - start);
      chunk_offset += pos - start;
      start = pos;
    }
    if (at_end && total > start) {
      chunks.push_back(Chunk{chunk_offset, static_cast<uint32_t>(total - start), {}});
      hashes[turn].add(buf + start, total - start);
      chunk_offset += total - start;
      start = total;
    }
    first_of[turn] = chunks.size() - hashes[turn].size();
    // The other buffer's chunks are hashed before its bytes are overwritten.
    hashes[turn ^ 1].finish_into(chunks, first_of[turn ^ 1]);
    hashes[turn].start(threads);
    carry = total - start;
    std::copy(buf + start, buf + total, buffers[turn ^ 1].data());
    if (at_end) {
      hashes[turn].finish_into(chunks, first_of[turn]);
      break;
    }
  }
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

std::string compact_chunk_index_json(const ChunkIndex& index) {
  Json lengths = Json::array();
  std::vector<uint8_t> digests;
  digests.reserve(index.chunks.size() * 32);
  for (const Chunk& c : index.chunks) {
    lengths.push_back(c.length);
    for (size_t i = 0; i + 1 < c.sha256.size(); i += 2)
      digests.push_back(static_cast<uint8_t>(hex_value(c.sha256[i]) * 16 + hex_value(c.sha256[i + 1])));
  }
  Json doc = {{"chunking",
               {{"version", index.params.version},
                {"min", index.params.min_size},
                {"avg", index.params.avg_size},
                {"max", index.params.max_size}}},
              {"size", index.size},
              {"lengths", std::move(lengths)},
              {"digests", base64_of(digests)}};
  return doc.dump();
}

namespace {

// The reader's events folded straight into an index, so a large index costs
// about its chunk list in memory, never a document tree of it; the project's
// own event reader takes the compact form's long digest text in one run (the
// library's reads it character by character). As in a document, a member
// given twice counts by its last occurrence; the checks run once the whole
// text is read.
class ChunkIndexReader : public nlohmann::json_sax<Json> {
 public:
  bool root_object = false;
  bool params_object = false;
  bool param_ok[4] = {false, false, false, false};  // version, min, avg, max
  uint64_t param[4] = {0, 0, 0, 0};
  bool size_ok = false;
  uint64_t size = 0;
  bool chunks_array = false;
  bool chunks_malformed = false;  // an element that is not an entry of three members of their types
  bool length_too_large = false;  // a length that no parameter set allows
  std::vector<Chunk> chunks;
  // The compact form: the lengths, and the digests as one base64 text.
  bool lengths_array = false;
  bool lengths_malformed = false;  // an element that is not a number of 32 bits
  std::vector<uint32_t> lengths;
  bool digests_ok = false;
  std::string digests;

  bool null() override { return value(Kind::other); }
  bool boolean(bool) override { return value(Kind::other); }
  bool number_integer(number_integer_t) override { return value(Kind::other); }  // below zero
  bool number_unsigned(number_unsigned_t v) override {
    number_ = v;
    return value(Kind::unsigned_number);
  }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::other); }
  bool string(string_t& v) override {
    text_ = &v;
    return value(Kind::text);
  }
  bool binary(binary_t&) override { return value(Kind::other); }
  bool start_object(std::size_t) override {
    value(Kind::object);
    stack_.push_back(opened_);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    value(Kind::array);
    stack_.push_back(opened_);
    return true;
  }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Kind { text, unsigned_number, other, object, array };
  enum class Place { root, params, chunk_list, chunk, length_list, ignored };
  struct Entry {
    bool offset = false, length = false, sha256 = false;
  };

  // A value begins in the container on top of the stack, under `key_`.
  bool value(Kind kind) {
    opened_ = Place::ignored;
    if (stack_.empty()) {
      root_object = kind == Kind::object;
      opened_ = Place::root;
      return true;
    }
    switch (stack_.back()) {
      case Place::root:
        if (key_ == "chunking") {
          params_object = kind == Kind::object;
          for (bool& ok : param_ok) ok = false;
          if (params_object) opened_ = Place::params;
        } else if (key_ == "size") {
          size_ok = kind == Kind::unsigned_number;
          size = size_ok ? number_ : 0;
        } else if (key_ == "chunks") {
          chunks_array = kind == Kind::array;
          chunks_malformed = length_too_large = false;
          chunks.clear();
          if (chunks_array) opened_ = Place::chunk_list;
        } else if (key_ == "lengths") {
          lengths_array = kind == Kind::array;
          lengths_malformed = false;
          lengths.clear();
          if (lengths_array) opened_ = Place::length_list;
        } else if (key_ == "digests") {
          digests_ok = kind == Kind::text;
          digests = digests_ok ? std::move(*text_) : std::string();
        }
        break;
      case Place::length_list:
        if (kind != Kind::unsigned_number || number_ > UINT32_MAX) {
          lengths_malformed = true;
        } else {
          lengths.push_back(static_cast<uint32_t>(number_));
        }
        break;
      case Place::params: {
        static const char* const names[4] = {"version", "min", "avg", "max"};
        for (int i = 0; i < 4; ++i) {
          if (key_ != names[i]) continue;
          param_ok[i] = kind == Kind::unsigned_number;
          param[i] = number_;
        }
        break;
      }
      case Place::chunk_list:
        if (kind != Kind::object) {
          chunks_malformed = true;
        } else {
          chunks.emplace_back();
          entry_ = Entry{};
          opened_ = Place::chunk;
        }
        break;
      case Place::chunk: {
        Chunk& c = chunks.back();
        if (key_ == "offset") {
          entry_.offset = kind == Kind::unsigned_number;
          c.offset = number_;
        } else if (key_ == "length") {
          entry_.length = kind == Kind::unsigned_number;
          c.length = static_cast<uint32_t>(std::min<uint64_t>(number_, UINT32_MAX));
          length_last_too_large_ = entry_.length && number_ > UINT32_MAX;
        } else if (key_ == "sha256") {
          entry_.sha256 = kind == Kind::text;
          c.sha256 = kind == Kind::text ? std::move(*text_) : std::string();
        }
        break;
      }
      case Place::ignored:
        break;
    }
    return true;
  }
  bool close() {
    if (stack_.back() == Place::chunk) {
      if (!entry_.offset || !entry_.length || !entry_.sha256) chunks_malformed = true;
      if (length_last_too_large_) length_too_large = true;
      length_last_too_large_ = false;
    }
    stack_.pop_back();
    return true;
  }

  std::vector<Place> stack_;
  Place opened_ = Place::ignored;
  std::string key_;
  std::string* text_ = nullptr;
  uint64_t number_ = 0;
  Entry entry_;
  bool length_last_too_large_ = false;
};

}  // namespace

bool read_chunk_index(const std::string& text, ChunkIndex& out, std::string* error_out) {
  if (text.size() > kChunkIndexMaxBytes) return fail(error_out, "chunk index too large");
  ChunkIndexReader doc;
  bool parsed = false;
  try {
    parsed = read_json_events(text, doc);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed || !doc.root_object) return fail(error_out, "chunk index is not a JSON object");
  const uint64_t version = doc.param[0], min = doc.param[1], avg = doc.param[2], max = doc.param[3];
  if (!doc.params_object || !doc.param_ok[0] || !doc.param_ok[1] || !doc.param_ok[2] || !doc.param_ok[3] ||
      version > 1000 || min > UINT32_MAX || avg > UINT32_MAX || max > UINT32_MAX)
    return fail(error_out, "chunk index has no usable parameter set");
  ChunkIndex index;
  index.params = ChunkParams{static_cast<int>(version), static_cast<uint32_t>(min), static_cast<uint32_t>(avg),
                             static_cast<uint32_t>(max)};
  if (!chunk_params_supported(index.params)) return fail(error_out, "unknown chunk parameter set");
  const bool compact = doc.lengths_array || doc.digests_ok;
  if (!doc.size_ok || (!doc.chunks_array && !compact)) return fail(error_out, "chunk index has no size or no chunk list");
  if (doc.chunks_array && compact) return fail(error_out, "chunk index lists its chunks twice");
  if (compact) {
    // The compact form becomes entries here, so both forms pass the same checks.
    std::vector<uint8_t> digests;
    if (!doc.lengths_array || !doc.digests_ok || doc.lengths_malformed || !bytes_of_base64(doc.digests, digests) ||
        digests.size() != doc.lengths.size() * 32)
      return fail(error_out, "malformed chunk entry");
    static const char* const hex = "0123456789abcdef";
    doc.chunks.resize(doc.lengths.size());
    uint64_t offset = 0;
    for (size_t i = 0; i < doc.lengths.size(); ++i) {
      Chunk& c = doc.chunks[i];
      c.offset = offset;
      c.length = doc.lengths[i];
      offset += c.length;
      c.sha256.resize(64);
      for (size_t k = 0; k < 32; ++k) {
        c.sha256[2 * k] = hex[digests[i * 32 + k] >> 4];
        c.sha256[2 * k + 1] = hex[digests[i * 32 + k] & 15];
      }
    }
  }
  if (doc.chunks_malformed) return fail(error_out, "malformed chunk entry");
  if (doc.length_too_large) return fail(error_out, "chunk entries do not describe the file");
  index.size = doc.size;
  uint64_t next = 0;
  // The compact form's digests were written as hex just above.
  for (const Chunk& chunk : doc.chunks) {
    if (chunk.offset != next || chunk.length == 0 || chunk.length > index.params.max_size ||
        (!compact && !is_hex_digest(chunk.sha256)))
      return fail(error_out, "chunk entries do not describe the file");
    next += chunk.length;
    if (next > index.size) return fail(error_out, "chunk entries do not describe the file");
  }
  if (next != index.size) return fail(error_out, "chunk entries do not describe the file");
  index.chunks = std::move(doc.chunks);
  out = std::move(index);
  return true;
}

ChunkPlan plan_chunked_update(const ChunkLocator& locate, const ChunkIndex& wanted) {
  ChunkPlan plan;
  for (const Chunk& c : wanted.chunks) {
    LocalChunk found;
    const bool have = locate(c, found);
    ChunkPiece* last = plan.pieces.empty() ? nullptr : &plan.pieces.back();
    if (have) {
      if (last && last->from_old && last->source == found.source && last->old_offset + last->length == found.offset) {
        last->length += c.length;
      } else {
        plan.pieces.push_back(ChunkPiece{c.offset, c.length, true, found.offset, found.source});
      }
    } else {
      plan.fetch_bytes += c.length;
      // A short local run between two fetched runs is fetched too, so the
      // two become one range.
      if (last && last->from_old && last->length < kChunkRangeGapBytes && plan.pieces.size() >= 2) {
        const uint64_t gap = last->length;
        plan.pieces.pop_back();
        last = &plan.pieces.back();
        last->length += gap;
        plan.fetch_bytes += gap;
      }
      if (last && !last->from_old) {
        last->length += c.length;
      } else {
        plan.pieces.push_back(ChunkPiece{c.offset, c.length, false, 0, 0});
      }
    }
  }
  return plan;
}

ChunkPlan plan_chunked_update(const std::vector<Chunk>& old_chunks, const ChunkIndex& wanted) {
  // Where each chunk of the old copy starts, by content; the first copy wins.
  std::unordered_map<std::string, const Chunk*> old_by_digest;
  old_by_digest.reserve(old_chunks.size());
  for (const Chunk& c : old_chunks) old_by_digest.emplace(c.sha256, &c);
  return plan_chunked_update(
      [&](const Chunk& c, LocalChunk& found) {
        auto it = old_by_digest.find(c.sha256);
        if (it == old_by_digest.end() || it->second->length != c.length) return false;
        found = LocalChunk{0, it->second->offset};
        return true;
      },
      wanted);
}

bool chunk_plan_worthwhile(const ChunkPlan& plan, uint64_t file_size) {
  size_t ranges = 0;
  for (const ChunkPiece& p : plan.pieces) ranges += p.from_old ? 0 : 1;
  return ranges <= kChunkPlanMaxRanges && plan.fetch_bytes < file_size &&
         plan.fetch_bytes <= file_size - file_size / 4;
}

size_t chunk_index_max_bytes(uint64_t file_size) {
  // An entry as chunk_index_json writes it takes at most about 110 bytes.
  constexpr uint64_t kEntryBytes = 128, kBytesPerEntry = 2048, kFrame = 4096;
  const uint64_t entries = file_size / kBytesPerEntry + 1;
  if (entries > (kChunkIndexMaxBytes - kFrame) / kEntryBytes) return kChunkIndexMaxBytes;
  return static_cast<size_t>(kFrame + entries * kEntryBytes);
}

}  // namespace varnholt
