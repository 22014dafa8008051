#pragma once
// Checks run on encoded picture bytes before the decoder sees them. The
// packaged decoder mishandles a few malformed inputs (it writes or reads past
// its own tables, or allocates what a chunk merely declares); each check
// refuses exactly those, and leaves every other fault to the decoder, which
// reports it as a plain failure.
#include <cstddef>
#include <cstdint>

namespace varnholt {

// True unless the bytes are a JPEG to the decoder that it would mishandle: a
// Huffman table of more than 256 codes, a scan that decodes with a Huffman
// table no table segment before it defined, or a quantisation table used but
// never defined. Bytes that are no JPEG give true.
bool jpeg_safe_to_decode(const uint8_t* bytes, size_t length);

// True unless the bytes are a PNG with a chunk whose declared length runs past
// the data. Bytes that are no PNG give true.
bool png_safe_to_decode(const uint8_t* bytes, size_t length);

}  // namespace varnholt
