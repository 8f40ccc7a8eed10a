// Page rewriting of a normalized export. Readers that stream an E57 file find a section's index
// packet first this way, before any of its data.
#include "e57out/e57out.h"

#include "e57out/detail/handoff.h"
#include "e57out/detail/pages.h"

#include "e57.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace quelmar {

namespace {

constexpr std::uint64_t kHeaderLength = 48;
constexpr std::uint64_t kSectionHeaderLength = 32;
constexpr std::uint64_t kIndexPacketLength = 32;
constexpr std::uint64_t kMovePiece = 1020 * 1024; // bytes moved per read and write

std::uint64_t loadLittle(const std::string& bytes, std::size_t at, unsigned size) {
    std::uint64_t value = 0;
    for (unsigned i = size; i > 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i - 1]);
    return value;
}

void storeLittle(std::string& bytes, std::size_t at, std::uint64_t value) {
    for (unsigned i = 0; i < 8; ++i, value >>= 8)
        bytes[at + i] = static_cast<char>(value & 0xFF);
}

// Whole pages covering a logical range: the first page and how many.
std::pair<std::uint64_t, std::uint64_t> pagesOf(std::uint64_t logical, std::size_t length) {
    const std::uint64_t first = logical / e57::kPageData;
    const std::uint64_t last = (logical + length - 1) / e57::kPageData;
    return {first, last - first + 1};
}

std::string readPages(std::istream& file, std::uint64_t first, std::uint64_t count) {
    std::string pages(static_cast<std::size_t>(count * e57::kPageSize), '\0');
    file.clear();
    file.seekg(static_cast<std::streamoff>(first * e57::kPageSize));
    if (!file.read(pages.data(), static_cast<std::streamsize>(pages.size())))
        throw std::runtime_error("Cannot read E57 export pages");
    return pages;
}

} // namespace

std::string readLogical(std::istream& file, std::uint64_t logical, std::size_t length) {
    if (length == 0)
        return {};
    const auto [first, count] = pagesOf(logical, length);
    const std::string pages = readPages(file, first, count);
    std::string data;
    data.reserve(length);
    std::uint64_t at = logical;
    while (data.size() < length) {
        const std::uint64_t page = at / e57::kPageData - first;
        const std::size_t offset = static_cast<std::size_t>(at % e57::kPageData);
        const std::size_t n = std::min<std::size_t>(length - data.size(), e57::kPageData - offset);
        data.append(pages, static_cast<std::size_t>(page * e57::kPageSize) + offset, n);
        at += n;
    }
    return data;
}

void writeLogical(std::fstream& file, std::uint64_t logical, std::string_view bytes) {
    if (bytes.empty())
        return;
    const auto [first, count] = pagesOf(logical, bytes.size());
    std::string pages = readPages(file, first, count);
    std::size_t done = 0;
    std::uint64_t at = logical;
    while (done < bytes.size()) {
        const std::uint64_t page = at / e57::kPageData - first;
        const std::size_t offset = static_cast<std::size_t>(at % e57::kPageData);
        const std::size_t n = std::min<std::size_t>(bytes.size() - done, e57::kPageData - offset);
        std::memcpy(pages.data() + page * e57::kPageSize + offset, bytes.data() + done, n);
        done += n;
        at += n;
    }
    for (std::uint64_t page = 0; page < count; ++page) {
        char* start = pages.data() + page * e57::kPageSize;
        const std::uint32_t crc = e57::crc32c(std::as_bytes(std::span<const char>(start, e57::kPageData)));
        for (unsigned i = 0; i < 4; ++i)
            start[e57::kPageData + i] = static_cast<char>(crc >> (24 - 8 * i) & 0xFF);
    }
    file.clear();
    file.seekp(static_cast<std::streamoff>(first * e57::kPageSize));
    if (!file.write(pages.data(), static_cast<std::streamsize>(pages.size())))
        throw std::runtime_error("Cannot write E57 export pages");
}

namespace {

// A piece of a section's data, read at a logical offset, to be written one packet further on.
struct Piece {
    std::uint64_t at = 0;
    std::string bytes;
};

// The pieces of a move of [l, h) one packet up, from the end towards the start: a piece is
// written over the first bytes of the piece above it, which has been moved by then. Stops when
// visit returns false.
template <class Visit>
void forEachPieceFromTheEnd(std::uint64_t l, std::uint64_t h, Visit visit) {
    for (std::uint64_t end = h; end > l;) {
        const std::uint64_t n = std::min(end - l, kMovePiece);
        end -= n;
        if (!visit(end, static_cast<std::size_t>(n)))
            return;
    }
}

// Moves the section's index packet from logical h to l and its data from [l, h) up by one packet.
// With pieces ahead, the pieces are read on a second thread, through a stream of their own, while
// this one writes: every piece lies below all the places the pieces before it are written to, so
// reading ahead sees the bytes a single thread would, which reads each piece just before writing it.
void moveIndexFirst(std::fstream& file, const std::filesystem::path& path, std::uint64_t c, std::uint64_t l,
                    std::uint64_t h, std::string index, Progress& progress, std::size_t piecesAhead) {
    if (piecesAhead == 0) {
        forEachPieceFromTheEnd(l, h, [&](std::uint64_t at, std::size_t n) {
            progress.throwIfCancelled();
            writeLogical(file, at + kIndexPacketLength, readLogical(file, at, n));
            return true;
        });
    } else {
        ReadAhead<Piece> pieces(piecesAhead, [&](Handoff<Piece>& out) {
            std::ifstream in(path, std::ios::binary);
            if (!in)
                throw std::runtime_error("Cannot finalize E57 export");
            forEachPieceFromTheEnd(l, h, [&](std::uint64_t at, std::size_t n) {
                return out.push({at, readLogical(in, at, n)});
            });
        });
        while (std::optional<Piece> piece = pieces.next()) {
            progress.throwIfCancelled();
            writeLogical(file, piece->at + kIndexPacketLength, piece->bytes);
        }
    }
    const std::uint64_t dataPhysical = e57::physicalOffset(l + kIndexPacketLength);
    storeLittle(index, 24, dataPhysical);
    writeLogical(file, l, index);
    std::string header = readLogical(file, c, kSectionHeaderLength);
    storeLittle(header, 16, dataPhysical);
    storeLittle(header, 24, e57::physicalOffset(l));
    writeLogical(file, c, header);
}

} // namespace

void finalizeE57Pages(const std::filesystem::path& path, Progress& progress) {
    finalizeE57Pages(path, progress, kMovePiecesAhead);
}

void finalizeE57Pages(const std::filesystem::path& path, Progress& progress, std::size_t movePiecesAhead) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    if (!file)
        throw std::runtime_error("Cannot finalize E57 export");
    const std::string header = readLogical(file, 0, kHeaderLength);
    if (header.compare(0, 8, "ASTM-E57") != 0 || loadLittle(header, 40, 8) != e57::kPageSize)
        throw std::runtime_error("Unexpected E57 export header");
    const std::uint64_t xml = e57::logicalOffset(loadLittle(header, 24, 8));

    for (std::uint64_t c = kHeaderLength; c < xml;) {
        progress.throwIfCancelled();
        const std::string section = readLogical(file, c, kSectionHeaderLength);
        const std::uint64_t length = loadLittle(section, 8, 8);
        if (section[0] != 1 || length < kSectionHeaderLength || length > xml - c)
            throw std::runtime_error("Unexpected E57 export section layout");
        const std::uint64_t data = loadLittle(section, 16, 8);
        const std::uint64_t indexPacket = loadLittle(section, 24, 8);
        if (indexPacket != 0 && indexPacket >= data) {
            const std::uint64_t h = e57::logicalOffset(indexPacket);
            const std::uint64_t l = e57::logicalOffset(data);
            if (l != c + kSectionHeaderLength || h < l || h > c + length - kIndexPacketLength)
                throw std::runtime_error("Unexpected E57 export index layout");
            const std::string index = readLogical(file, h, kIndexPacketLength);
            if (index[0] != 0 || loadLittle(index, 2, 2) != kIndexPacketLength - 1 || loadLittle(index, 4, 2) != 1 ||
                index[6] != 0 || loadLittle(index, 16, 8) != 0 || loadLittle(index, 24, 8) != data)
                throw std::runtime_error("Unexpected E57 export index layout");
            moveIndexFirst(file, path, c, l, h, index, progress, movePiecesAhead);
        }
        c += length;
    }
    if (!file.flush())
        throw std::runtime_error("Cannot flush E57 export pages");
    file.close();
    if (file.fail())
        throw std::runtime_error("Cannot close E57 export pages");
}

} // namespace quelmar
