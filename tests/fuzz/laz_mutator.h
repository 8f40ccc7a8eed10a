// A LAS or LAZ file taken apart as far as its structure can be found, and the mutations of the
// LAS/LAZ fuzz target: header counts and offsets, the LASzip VLR, the chunk table (whose entries
// are arithmetic-coded, so a byte flip there only ever yields an unreadable table) and the
// compressed bytes of single chunks, with the table rewritten to their new sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fuzzing {

struct LazChunk {
    std::uint64_t points = 0;
    std::uint64_t bytes = 0;
};

struct LazLayout {
    bool las = false; // the signature and a whole 1.0 header are there
    std::uint64_t headerSize = 0;
    std::uint64_t offsetToPoints = 0;
    std::uint64_t vlrCount = 0;     // the VLRs found before the points
    std::uint64_t laszipHeader = 0; // where the LASzip VLR starts; 0 when there is none
    std::uint64_t laszipLength = 0; // its payload's length
    std::uint32_t chunkSize = 0;
    bool chunked = false;          // a chunked compressor, so a chunk table is expected
    bool tableAtEnd = false;       // the pointer before the chunks is -1; the last 8 bytes hold it
    std::uint64_t tableStart = 0;  // 0 when no usable chunk table was found
    std::vector<LazChunk> chunks;  // its entries, each chunk within the file

    bool variableChunks() const noexcept { return chunkSize == 0xFFFFFFFFu; }
    std::uint64_t firstChunk() const noexcept { return offsetToPoints + 8; }
    std::uint64_t tablePoints() const noexcept;
    std::uint64_t chunkStart(std::size_t index) const noexcept;
};

LazLayout readLazLayout(std::span<const std::uint8_t> file);

// The chunk table as a LASzip writer lays it down: the version, the count, then each chunk's point
// count (chunks of variable size only) and byte count, coded as differences from the chunk before.
std::vector<std::uint8_t> encodeChunkTable(std::span<const LazChunk> chunks, bool variable,
                                           std::uint32_t version = 0);

// The file with new chunks after the points' offset, and a chunk table and pointer for them; the
// entries may say what the chunks do not hold. Empty when the layout has no chunks to replace.
std::vector<std::uint8_t> rebuildLaz(std::span<const std::uint8_t> file, const LazLayout& layout,
                                     const std::vector<std::vector<std::uint8_t>>& chunks,
                                     std::span<const LazChunk> entries);

// The custom mutator of las_fuzz: one to three structure-aware moves, or libFuzzer's own mutation.
std::size_t mutateLaz(std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned seed);

} // namespace fuzzing
