#include "gfx/image_checks.h"

#include <algorithm>
#include <cstring>

#include "gfx/texture_loader.h"

namespace varnholt {
namespace {

// Walks a JPEG's markers in the order and with the rules the decoder reads
// them, keeping which Huffman and quantisation tables have been defined so
// far. The decoder keeps its tables in uninitialised memory: a scan that
// decodes with a Huffman table no earlier table segment defined reads garbage,
// and past the table's end, and a quantisation table never defined scales the
// picture by whatever the memory held. The decoder's Huffman table builder
// also writes past its arrays when a table declares more than 256 codes. All
// three are refused here.
//
// Wherever the decoder itself would give up (a bad length, an unknown marker,
// the end of the data) the walk ends with "safe": the decoder stops there too,
// so nothing after that point reaches a Huffman decode. Entropy-coded data is
// skipped up to the first marker that is neither a stuffed 0xFF nor a restart
// marker: the decoder ends a scan at that marker or earlier, and an earlier
// stop (a missing restart marker, a scan that ends before its data) leaves it
// on a stuffed byte or a restart marker, which it refuses as a marker. So the
// decoder never processes a segment this walk has not seen, with the same
// tables defined at each scan.
class JpegWalk {
 public:
  JpegWalk(const uint8_t* p, size_t n) : p_(p), n_(n) {}

  bool safe() {
    if (next_marker() != kSoi) return true;  // no JPEG to the decoder
    unsigned m = next_marker();
    while (!is_frame(m)) {
      const Step s = segment(m);
      if (s != Step::go) return s == Step::stop;
      m = next_marker();
      // Before the frame header the decoder skips stray bytes between segments.
      while (m == kNone) {
        if (at_end()) return true;
        m = next_marker();
      }
    }
    progressive_ = m == kSofProgressive;
    if (!frame_header()) return true;
    for (m = next_marker(); m != kEoi; m = next_marker()) {
      Step s = Step::go;
      if (m == kSos) {
        s = scan();
      } else if (m == kDnl) {
        s = get16() == 4 && get16() == height_ ? Step::go : Step::stop;
      } else {
        s = segment(m);
      }
      if (s != Step::go) return s == Step::stop;
    }
    return quantisation_defined_at_end();
  }

 private:
  enum class Step { go, stop, refuse };
  static constexpr unsigned kNone = 0xFF;  // what the decoder calls "no marker"
  static constexpr unsigned kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA, kDnl = 0xDC;
  static constexpr unsigned kSofProgressive = 0xC2;

  static bool is_frame(unsigned m) { return m == 0xC0 || m == 0xC1 || m == kSofProgressive; }
  static bool is_restart(unsigned m) { return m >= 0xD0 && m <= 0xD7; }

  bool at_end() const { return pos_ >= n_; }
  // Bytes past the end read as zero, as the decoder reads them.
  unsigned get8() {
    const unsigned b = pos_ < n_ ? p_[pos_] : 0;
    ++pos_;
    return b;
  }
  unsigned get16() {
    const unsigned hi = get8();
    return (hi << 8) | get8();
  }
  void skip(size_t count) { pos_ = count > n_ - std::min(pos_, n_) ? n_ : pos_ + count; }

  // The decoder's marker read: a marker found while skipping entropy-coded
  // data first, else 0xFF, any fill bytes, and the marker byte.
  unsigned next_marker() {
    if (pending_ != kNone) {
      const unsigned m = pending_;
      pending_ = kNone;
      return m;
    }
    unsigned x = get8();
    if (x != 0xFF) return kNone;
    while (x == 0xFF) x = get8();
    return x;
  }

  // The table, restart-interval, application and comment segments, read as
  // the decoder reads them.
  Step segment(unsigned m) {
    if (m == 0xC4) return huffman_tables();
    if (m == 0xDB) {
      int left = static_cast<int>(get16()) - 2;
      while (left > 0) {
        const unsigned q = get8();
        const bool sixteen = (q >> 4) != 0;
        if ((q >> 4) > 1 || (q & 15) > 3) return Step::stop;
        quant_defined_[q & 15] = true;
        skip(sixteen ? 128 : 64);
        left -= sixteen ? 129 : 65;
      }
      return left == 0 ? Step::go : Step::stop;
    }
    if (m == 0xDD) {
      if (get16() != 4) return Step::stop;
      get16();
      return Step::go;
    }
    if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE) {
      const unsigned len = get16();
      if (len < 2) return Step::stop;
      skip(len - 2);
      return Step::go;
    }
    return Step::stop;  // a marker the decoder does not know
  }

  Step huffman_tables() {
    int left = static_cast<int>(get16()) - 2;
    while (left > 0) {
      const unsigned q = get8();
      const unsigned table_class = q >> 4, id = q & 15;
      if (table_class > 1 || id > 3) return Step::stop;
      unsigned codes = 0;
      for (int i = 0; i < 16; ++i) codes += get8();
      if (codes > 256) return Step::refuse;
      (table_class == 0 ? dc_defined_ : ac_defined_)[id] = true;
      skip(codes);
      left -= 17 + static_cast<int>(codes);
    }
    return left == 0 ? Step::go : Step::stop;
  }

  // False where the decoder refuses the frame header.
  bool frame_header() {
    const unsigned len = get16();
    if (len < 11 || get8() != 8) return false;
    height_ = get16();
    const unsigned width = get16();
    if (height_ == 0 || width == 0) return false;
    if (height_ > static_cast<unsigned>(kMaxImageSide) || width > static_cast<unsigned>(kMaxImageSide)) return false;
    components_ = get8();
    if (components_ != 1 && components_ != 3 && components_ != 4) return false;
    if (len != 8 + 3 * components_) return false;
    for (unsigned i = 0; i < components_; ++i) {
      ids_[i] = get8();
      const unsigned hv = get8();
      if ((hv >> 4) < 1 || (hv >> 4) > 4 || (hv & 15) < 1 || (hv & 15) > 4) return false;
      quant_table_[i] = get8();
      if (quant_table_[i] > 3) return false;
    }
    return true;
  }

  // A progressive picture is scaled by its quantisation tables once all its
  // scans are read, every component of the frame.
  bool quantisation_defined_at_end() const {
    if (!progressive_) return true;
    for (unsigned i = 0; i < components_; ++i) {
      if (!quant_defined_[quant_table_[i]]) return false;
    }
    return true;
  }

  // A scan header, the check of the tables its coefficients are decoded with,
  // and the skip over its entropy-coded data.
  Step scan() {
    const unsigned len = get16();
    const unsigned count = get8();
    if (count < 1 || count > 4 || count > components_ || len != 6 + 2 * count) return Step::stop;
    unsigned dc_table[4] = {}, ac_table[4] = {};
    for (unsigned i = 0; i < count; ++i) {
      const unsigned id = get8();
      const unsigned q = get8();
      unsigned which = 0;
      while (which < components_ && ids_[which] != id) ++which;
      if (which == components_) return Step::stop;
      // A baseline scan scales each block as it decodes it.
      if (!progressive_ && !quant_defined_[quant_table_[which]]) return Step::refuse;
      dc_table[i] = q >> 4;
      ac_table[i] = q & 15;
      if (dc_table[i] > 3 || ac_table[i] > 3) return Step::stop;
    }
    const unsigned spectral_start = get8(), spectral_end = get8(), approx = get8();
    const unsigned approx_high = approx >> 4, approx_low = approx & 15;
    if (progressive_) {
      if (spectral_start > 63 || spectral_end > 63 || spectral_start > spectral_end || approx_high > 13 ||
          approx_low > 13)
        return Step::stop;
    } else if (spectral_start != 0 || approx != 0) {
      return Step::stop;
    }
    // A baseline scan codes every coefficient: both tables of each component.
    // A progressive scan codes either the DC coefficient (spectral start 0),
    // with a DC table only on its first pass (a refinement pass sends raw
    // bits), or a band of AC coefficients, always with an AC table.
    const bool needs_dc = !progressive_ || (spectral_start == 0 && approx_high == 0);
    const bool needs_ac = !progressive_ || spectral_start > 0;
    for (unsigned i = 0; i < count; ++i) {
      if (needs_dc && !dc_defined_[dc_table[i]]) return Step::refuse;
      if (needs_ac && !ac_defined_[ac_table[i]]) return Step::refuse;
    }
    skip_entropy_coded_data();
    return Step::go;
  }

  void skip_entropy_coded_data() {
    while (pos_ < n_) {
      if (p_[pos_++] != 0xFF) continue;
      while (pos_ < n_ && p_[pos_] == 0xFF) ++pos_;
      if (pos_ >= n_) return;
      const unsigned c = p_[pos_++];
      if (c == 0 || is_restart(c)) continue;
      pending_ = c;
      return;
    }
  }

  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  unsigned pending_ = kNone;
  bool progressive_ = false;
  unsigned height_ = 0;
  unsigned components_ = 0;
  unsigned ids_[4] = {};
  unsigned quant_table_[4] = {};
  bool quant_defined_[4] = {};
  bool dc_defined_[4] = {};
  bool ac_defined_[4] = {};
};

}  // namespace

bool jpeg_safe_to_decode(const uint8_t* bytes, size_t length) { return JpegWalk(bytes, length).safe(); }

// The PNG decoder sizes its buffer from each chunk's declared length before
// it reads the chunk: a 2 GiB length in a 100-byte file would be allocated.
// Every chunk must fit in the data (a PNG that does not is corrupt anyway).
// It also copies the first image-data chunk into a buffer it has not yet
// allocated when that chunk is empty (a copy to a null pointer, undefined even
// for zero bytes); no encoder writes an empty chunk there, so it is refused.
bool png_safe_to_decode(const uint8_t* p, size_t n) {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (n < 8 || std::memcmp(p, kSignature, 8) != 0) return true;  // not a PNG
  bool image_data_seen = false;
  size_t i = 8;
  while (i + 8 <= n) {
    const size_t len = (static_cast<size_t>(p[i]) << 24) | (static_cast<size_t>(p[i + 1]) << 16) |
                       (static_cast<size_t>(p[i + 2]) << 8) | p[i + 3];
    if (len > n - i - 8) return false;  // the chunk (its CRC aside) runs past the data
    if (std::memcmp(p + i + 4, "IEND", 4) == 0) return true;
    if (std::memcmp(p + i + 4, "IDAT", 4) == 0) {
      if (len == 0 && !image_data_seen) return false;
      image_data_seen = image_data_seen || len > 0;
    }
    i += 12 + len;
  }
  return true;
}

}  // namespace varnholt
