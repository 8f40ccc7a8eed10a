// What the reader learns from a file before its points: the header, the LASzip description of the
// compression and, for chunked files, where each chunk lies.
#pragma once

#include "laz/detail/byte_input.h"
#include "laz/laz.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace laz::detail {

enum class Compressor : std::uint16_t { None = 0, Pointwise = 1, PointwiseChunked = 2, LayeredChunked = 3 };

enum class ItemType : std::uint16_t {
    Byte = 0,
    Point10 = 6,
    GpsTime11 = 7,
    Rgb12 = 8,
    WavePacket13 = 9,
    Point14 = 10,
    Rgb14 = 11,
    RgbNir14 = 12,
    WavePacket14 = 13,
    Byte14 = 14,
};

struct Item {
    ItemType type = ItemType::Byte;
    std::uint16_t size = 0;
    std::uint16_t version = 0;
};

inline constexpr std::uint32_t kVariableChunkSize = 0xFFFFFFFFu;

struct Compression {
    Compressor compressor = Compressor::None;
    std::uint32_t chunkSize = kVariableChunkSize;
    std::vector<Item> items;
};

struct Chunk {
    std::uint64_t start = 0; // first byte
    std::uint64_t end = 0;   // one past the last byte
    std::uint64_t points = 0;
};

struct LasFile {
    Header header;
    std::uint64_t fileSize = 0;
    std::optional<Compression> compression;
    std::uint64_t firstChunk = 0;    // where the compressed points start
    std::vector<Chunk> chunks;       // from the chunk table; empty when there is none
};

// Reads everything up to the points; throws OpenError for a file that cannot be read as LAS/LAZ.
LasFile readLasFile(FileStream& in);

// Where the fields of a point record lie, by point format.
struct RecordLayout {
    std::uint16_t size = 0;
    int gpsTime = -1; // offset, or -1 when the format has none
    int rgb = -1;
    bool extended = false;
};
RecordLayout recordLayout(std::uint8_t format);

} // namespace laz::detail
