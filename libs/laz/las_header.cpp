/*
 * Reads a LAS header, its VLRs and, for chunked LAZ, the chunk table into a LasFile, and throws
 * OpenError for anything it cannot accept. readLasFile drives the steps: parseHeader takes the
 * fixed fields, and the VLR walk hands the LASzip record to parseCompression. parseCompression
 * checks the declared items against the point format using standardItems, itemSize and
 * recordLayout. readChunkTable then locates the chunks, and it reports most damage as an empty
 * table rather than an exception. That leaves readLasFile to fail only where the chunks cannot be
 * found without the table.
 */
#include "laz/detail/las_file.h"

#include "laz/detail/integer_decompressor.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace laz {

bool Header::hasColor() const noexcept {
    // These are the point formats whose records carry RGB.
    return pointFormat == 2 || pointFormat == 3 || pointFormat == 5 || pointFormat == 7 || pointFormat == 8 ||
           pointFormat == 10;
}

bool Header::hasTime() const noexcept {
    // Every format except 0 and 2 carries GPS time, the extended formats 6 to 10 included.
    return pointFormat != 0 && pointFormat != 2;
}

namespace detail {

namespace {

// This is the shortest header accepted. The last field parseHeader always reads, min z at 187 +
// 32, ends at byte 227.
constexpr std::size_t kMinHeaderSize = 227;
// The 64-bit extended point count at byte 247 is only read from headers at least this long.
constexpr std::size_t kHeader14Size = 375;
// A VLR header holds the user id at byte 2, the record id at 18 and the payload length at 20.
constexpr std::size_t kVlrHeaderSize = 54;
constexpr std::uint16_t kLaszipRecordId = 22204;

[[noreturn]] void fail(const std::string& what) {
    throw OpenError(what);
}

double loadF64(const std::uint8_t* p) {
    // The eight bytes are loaded as a little-endian integer and their bits are copied into a
    // double.
    const std::uint64_t bits = loadU64(p);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The items a LASzip writer lays down for each point format, before any extra bytes.
std::vector<ItemType> standardItems(std::uint8_t format) {
    using enum ItemType;
    switch (format) {
    case 0: return {Point10};
    case 1: return {Point10, GpsTime11};
    case 2: return {Point10, Rgb12};
    case 3: return {Point10, GpsTime11, Rgb12};
    case 4: return {Point10, GpsTime11, WavePacket13};
    case 5: return {Point10, GpsTime11, Rgb12, WavePacket13};
    case 6: return {Point14};
    case 7: return {Point14, Rgb14};
    case 8: return {Point14, RgbNir14};
    case 9: return {Point14, WavePacket14};
    // The default covers format 10. Larger formats never get here, because readLasFile rejects
    // them before the VLRs are parsed.
    default: return {Point14, RgbNir14, WavePacket14};
    }
}

std::uint16_t itemSize(ItemType type) {
    switch (type) {
    case ItemType::Point10: return 20;
    case ItemType::GpsTime11: return 8;
    case ItemType::Rgb12: return 6;
    case ItemType::WavePacket13: return 29;
    case ItemType::Point14: return 30;
    case ItemType::Rgb14: return 6;
    case ItemType::RgbNir14: return 8;
    case ItemType::WavePacket14: return 29;
    // Byte and Byte14 items get 0 here. They are only ever compared against the extra byte count,
    // never against this table.
    default: return 0;
    }
}

// The pointwise and chunked compressors accept only versions 1 or 2 of the older items and the
// extra bytes, and only version 1 of WavePacket13. The layered compressor accepts only version 3
// of every other item type, unknown types included.
bool versionKnown(const Item& item, Compressor compressor) {
    const bool layered = compressor == Compressor::LayeredChunked;
    switch (item.type) {
    case ItemType::Point10:
    case ItemType::GpsTime11:
    case ItemType::Rgb12:
    case ItemType::Byte:
        return !layered && (item.version == 1 || item.version == 2);
    case ItemType::WavePacket13:
        return !layered && item.version == 1;
    default:
        return layered && item.version == 3;
    }
}

// The payload holds the compressor as a u16 at 0, the chunk size as a u32 at 12 and the item count
// as a u16 at 32. The items follow from byte 34, 6 bytes each. For example, three items need 34 +
// 18 = 52 bytes.
Compression parseCompression(const std::vector<std::uint8_t>& payload, const Header& header) {
    if (payload.size() < 34)
        fail("LASzip VLR is cut short");
    Compression c;
    const std::uint16_t compressor = loadU16(payload.data());
    if (compressor < 1 || compressor > 3)
        fail("Unknown LAZ compressor " + std::to_string(compressor));
    c.compressor = static_cast<Compressor>(compressor);
    c.chunkSize = loadU32(payload.data() + 12);
    const std::uint16_t count = loadU16(payload.data() + 32);
    if (payload.size() < 34 + 6 * std::size_t{count})
        fail("LASzip VLR is cut short");
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::uint8_t* at = payload.data() + 34 + 6 * i;
        // Each entry holds a type, a size and a version, each as a u16.
        const Item item{static_cast<ItemType>(loadU16(at)), loadU16(at + 2), loadU16(at + 4)};
        if (!versionKnown(item, c.compressor))
            fail("Unsupported LAZ item " + std::to_string(loadU16(at)) + " version " + std::to_string(item.version));
        c.items.push_back(item);
    }

    const std::vector<ItemType> standard = standardItems(header.pointFormat);
    // No underflow is possible here, because readLasFile has already checked that recordLength is
    // at least the base size. Example: format 3 with a 40-byte record has a 34-byte base, leaving
    // 6 extra bytes.
    const std::size_t extra = header.recordLength - recordLayout(header.pointFormat).size;
    const ItemType extraType = header.pointFormat >= 6 ? ItemType::Byte14 : ItemType::Byte;
    // The item list must be exactly the standard items, plus one extra-bytes item when extra is
    // above 0. Format 3 with 6 extra bytes therefore needs Point10 (20), GpsTime11 (8), Rgb12 (6)
    // and Byte (6).
    bool matches = c.items.size() == standard.size() + (extra > 0 ? 1 : 0);
    for (std::size_t i = 0; matches && i < c.items.size(); ++i) {
        const Item& item = c.items[i];
        matches = i < standard.size() ? item.type == standard[i] && item.size == itemSize(item.type)
                                      : item.type == extraType && item.size == extra;
    }
    if (!matches)
        fail("LAZ items do not match point format " + std::to_string(header.pointFormat));
    // Pointwise data has no chunks, so only the other compressors need a chunk size.
    if (c.compressor != Compressor::Pointwise && c.chunkSize == 0)
        fail("Invalid LAZ chunk size");
    return c;
}

Header parseHeader(const std::uint8_t* h, std::size_t headerSize) {
    Header header;
    header.versionMajor = h[24];
    header.versionMinor = h[25];
    const std::uint8_t formatByte = h[104];
    // The low six bits give the format. Either of the top two bits marks the points as compressed.
    header.pointFormat = static_cast<std::uint8_t>(formatByte & 0x3Fu);
    header.compressed = (formatByte & 0xC0u) != 0;
    header.recordLength = loadU16(h + 105);
    header.legacyPointCount = loadU32(h + 107);
    for (int i = 0; i < 3; ++i) {
        header.scale[i] = loadF64(h + 131 + 8 * i);
        header.offset[i] = loadF64(h + 155 + 8 * i);
        header.max[i] = loadF64(h + 179 + 16 * i); // max x, min x, max y, min y, max z, min z
        header.min[i] = loadF64(h + 187 + 16 * i);
    }
    header.offsetToPoints = loadU32(h + 96);
    // Before LAS 1.4, or when the header is too short, the extended count stays 0.
    if (header.versionMajor == 1 && header.versionMinor >= 4 && headerSize >= kHeader14Size)
        header.extendedPointCount = loadU64(h + 247);
    return header;
}

// The chunk table sits after the chunks (its position is stored just before them, or, when the
// writer could not seek back, in the last 8 bytes of the file). Any inconsistency makes it
// unusable, and the caller decides whether the chunks can be found without it.
std::vector<Chunk> readChunkTable(FileStream& in, const LasFile& file) {
    std::uint8_t bytes[8];
    // The first 8 bytes of the point data hold the table position.
    in.seek(file.header.offsetToPoints, file.fileSize);
    if (!in.read(bytes, 8))
        return {};
    auto tableStart = static_cast<std::int64_t>(loadU64(bytes));
    // The value -1 means the position was written in the last 8 bytes of the file instead.
    if (tableStart == -1) {
        if (file.fileSize < 8)
            return {};
        in.seek(file.fileSize - 8, file.fileSize);
        if (!in.read(bytes, 8))
            return {};
        tableStart = static_cast<std::int64_t>(loadU64(bytes));
    }
    const std::uint64_t chunksStart = file.firstChunk;
    // The table must start after the first chunk, and there must be room for its 8-byte version
    // and count header.
    if (tableStart < 0 || static_cast<std::uint64_t>(tableStart) <= chunksStart ||
        static_cast<std::uint64_t>(tableStart) + 8 > file.fileSize)
        return {};
    in.seek(static_cast<std::uint64_t>(tableStart), file.fileSize);
    std::uint32_t version = 0;
    std::uint32_t count = 0;
    // Only table version 0 with at least one chunk is read.
    if (!in.readU32(version) || !in.readU32(count) || version != 0 || count == 0)
        return {};
    // Every chunk starts with its first point record stored whole, which bounds what a damaged
    // count can ask for. Without the table, chunks of a fixed size are still found one after the
    // other; chunks of variable size are not.
    const bool variable = file.compression->chunkSize == kVariableChunkSize;
    // recordLength is at least 20, so the division is defined. Example: 1,000,000 bytes of chunks
    // with 34-byte records allow at most 29,411 chunks.
    const std::uint64_t room = (static_cast<std::uint64_t>(tableStart) - chunksStart) / file.header.recordLength;
    if (count > room) {
        // Only a variable-size table is worth an error here. With fixed chunks, the caller can
        // still walk the chunks without the table.
        if (variable)
            fail("LAZ chunk table counts " + std::to_string(count) + " chunks, more than the file holds");
        return {};
    }

    ArithmeticDecoder decoder;
    // The entries are arithmetic-coded right after the 8-byte header. Context 0 predicts each
    // point count and context 1 each byte size, both from the previous entry.
    decoder.start(in);
    IntegerDecompressor ic(decoder, 32, 2);
    std::vector<Chunk> chunks(count);
    std::int32_t lastPoints = 0;
    std::int32_t lastBytes = 0;
    std::uint64_t start = chunksStart;
    for (Chunk& chunk : chunks) {
        if (variable) {
            lastPoints = ic.decompress(lastPoints, 0);
            chunk.points = static_cast<std::uint32_t>(lastPoints);
        } else {
            // Fixed chunks each hold chunkSize points. Any shortfall in the last chunk is handled
            // by the reader, which caps it at the remaining count.
            chunk.points = file.compression->chunkSize;
        }
        lastBytes = ic.decompress(lastBytes, 1);
        const auto size = static_cast<std::uint32_t>(lastBytes);
        chunk.start = start;
        // Chunks are laid end to end from firstChunk, so each start is the previous end.
        chunk.end = start + size;
        // A chunk of no bytes, or one that runs into the table, voids the whole table.
        if (size == 0 || chunk.end > static_cast<std::uint64_t>(tableStart))
            return {};
        start = chunk.end;
    }
    // If the stream reports an overrun after decoding, the decoded entries are dropped.
    if (in.overrun())
        return {};
    return chunks;
}

} // namespace

RecordLayout recordLayout(std::uint8_t format) {
    // The table is indexed by format, 0 to 10, with no bounds check, so callers must reject larger
    // formats first. Each entry gives the record size, the GPS time offset, the RGB offset (-1
    // when absent) and whether the format is extended.
    static constexpr RecordLayout kLayouts[] = {
        {20, -1, -1, false}, {28, 20, -1, false}, {26, -1, 20, false}, {34, 20, 28, false},
        {57, 20, -1, false}, {63, 20, 28, false}, {30, 22, -1, true},  {36, 22, 30, true},
        {38, 22, 30, true},  {59, 22, -1, true},  {67, 22, 30, true},
    };
    return kLayouts[format];
}

LasFile readLasFile(FileStream& in) {
    LasFile file;
    file.fileSize = in.size();
    in.seek(0, file.fileSize);
    // The buffer is sized for a 1.4 header and zeroed, so fields past a short read stay 0.
    std::uint8_t h[kHeader14Size] = {};
    const std::size_t got = in.readSome(h, sizeof h);
    // The signature is checked before the length, so a short non-LAS file reports the signature.
    if (got < 4 || std::memcmp(h, "LASF", 4) != 0)
        fail("Not a LAS file (bad signature)");
    if (got < kMinHeaderSize)
        fail("LAS header is cut short");
    const std::uint16_t headerSize = loadU16(h + 94);
    // The header size declared at byte 94 must be at least the minimum and no larger than the
    // file.
    if (headerSize < kMinHeaderSize || headerSize > file.fileSize)
        fail("LAS header is cut short");
    file.header = parseHeader(h, headerSize);
    Header& header = file.header;
    if (header.pointFormat > 10)
        fail("Unsupported point data format " + std::to_string(header.pointFormat));
    if (header.recordLength < recordLayout(header.pointFormat).size)
        fail("Point record length is too short for point data format " + std::to_string(header.pointFormat));
    if (header.offsetToPoints < headerSize)
        fail("Point data starts inside the header");

    // A header may count more VLRs than fit before the points; those that fit are read.
    const std::uint32_t vlrCount = loadU32(h + 100);
    std::uint64_t at = headerSize;
    // The walk stops after the declared count, or when the next VLR header would not end before
    // the points.
    for (std::uint32_t i = 0; i < vlrCount && at + kVlrHeaderSize <= header.offsetToPoints; ++i) {
        std::uint8_t vlr[kVlrHeaderSize];
        in.seek(at, header.offsetToPoints);
        if (!in.read(vlr, sizeof vlr))
            break;
        const std::uint16_t length = loadU16(vlr + 20);
        const std::uint64_t payloadEnd = at + kVlrHeaderSize + length;
        if (payloadEnd > header.offsetToPoints)
            break;
        // strncmp stops at a NUL, so a zero-padded 16-byte user id matches the 14-character name.
        const bool laszip = std::strncmp(reinterpret_cast<const char*>(vlr + 2), "laszip encoded", 16) == 0 &&
                            loadU16(vlr + 18) == kLaszipRecordId;
        // A LASzip VLR in an uncompressed file is skipped. A second one in a compressed file
        // replaces the first.
        if (laszip && header.compressed) {
            std::vector<std::uint8_t> payload(length);
            if (!in.read(payload.data(), length))
                fail("LASzip VLR is cut short");
            file.compression = parseCompression(payload, header);
        }
        at = payloadEnd;
    }
    if (header.compressed && !file.compression)
        fail("Compressed points without a LASzip VLR");
    // A point offset past the end is tolerated only when the header counts no points.
    if (header.offsetToPoints > file.fileSize && header.pointCount() > 0)
        fail("Point data starts past the end of the file");

    if (file.compression && file.compression->compressor != Compressor::Pointwise) {
        // Chunked data begins 8 bytes into the point data, past the table position.
        file.firstChunk = std::uint64_t{header.offsetToPoints} + 8;
        if (header.pointCount() > 0)
            file.chunks = readChunkTable(in, file);
        // Fixed-size chunks can be found without the table, but variable-size chunks cannot.
        if (file.chunks.empty() && file.compression->chunkSize == kVariableChunkSize && header.pointCount() > 0)
            fail("LAZ chunk table is missing or unreadable");
    } else {
        // Pointwise data starts directly at the point offset.
        file.firstChunk = header.offsetToPoints;
    }
    return file;
}

} // namespace detail

} // namespace laz
