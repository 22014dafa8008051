#pragma once
// What a chunked update keeps when it breaks off: the output so far in
// `dest` + ".chunks.part" and a sidecar, `dest` + ".chunks.part.meta", naming
// the manifest entry it belongs to. The next try takes the kept bytes up to
// the end of the last chunk whose digest is the index's (cut off where a
// piece was half written) and builds the rest.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/update/chunked_update.h"
#include "core/update/chunking.h"
#include "net/sha256.h"

namespace varnholt {

std::filesystem::path chunks_part_path(const std::filesystem::path& dest);
std::filesystem::path chunks_meta_path(const std::filesystem::path& dest);

// Written (atomically) before the first byte of a fresh ".chunks.part".
bool write_chunks_sidecar(const ChunkedFile& file);

// Opens the kept ".chunks.part" of `file` for appending after its verified
// bytes: its sidecar names this entry (URL, index URL, size, digest), it is a
// regular file of ours, and its chunks from the start match `index`; it is
// cut back to the end of the last matching chunk, whose bytes are fed to
// `digest`. nullptr (and `have` 0) when nothing can be kept.
std::FILE* open_kept_chunks(const ChunkedFile& file, const ChunkIndex& index, Sha256Hasher& digest, uint64_t& have);

// Removes the ".chunks.part" of `dest` and its sidecar.
void drop_kept_chunks(const std::filesystem::path& dest);

// `plan` without the bytes before `from`: pieces that end there are left out
// and one that spans it starts there.
ChunkPlan plan_from(const ChunkPlan& plan, uint64_t from);

}  // namespace varnholt
