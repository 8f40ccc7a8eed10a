// Page rewriting of a normalized export. Readers that stream an E57 file find a section's index
// packet first this way, before any of its data.
#include "e57out/e57out.h"

#include "e57out/detail/handoff.h"
#include "e57out/detail/pages.h"

#include <e57/e57.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quelmar {

namespace {

constexpr std::uint64_t kHeaderLength = 48;
constexpr std::uint64_t kSectionHeaderLength = 32;
constexpr std::uint64_t kIndexPacketLength = 32;
constexpr std::uint64_t kMovePiece = 1020 * 1024; // bytes moved per read and write

// The N data bytes at a logical offset.
template <std::size_t N>
std::array<std::byte, N> readFixed(std::istream& file, std::uint64_t logical) {
    std::array<std::byte, N> bytes;
    e57::readLogical(file, logical, bytes);
    return bytes;
}

// A piece of a section's data, read at a logical offset, to be written one packet further on.
struct Piece {
    std::uint64_t at = 0;
    std::vector<std::byte> bytes;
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
                    std::uint64_t h, std::array<std::byte, kIndexPacketLength> index, Progress& progress,
                    std::size_t piecesAhead) {
    if (piecesAhead == 0) {
        std::vector<std::byte> piece;
        forEachPieceFromTheEnd(l, h, [&](std::uint64_t at, std::size_t n) {
            progress.throwIfCancelled();
            piece.resize(n);
            e57::readLogical(file, at, piece);
            e57::writeLogical(file, at + kIndexPacketLength, piece);
            return true;
        });
    } else {
        ReadAhead<Piece> pieces(piecesAhead, [&](Handoff<Piece>& out) {
            std::ifstream in(path, std::ios::binary);
            if (!in)
                throw std::runtime_error("Cannot finalize E57 export");
            forEachPieceFromTheEnd(l, h, [&](std::uint64_t at, std::size_t n) {
                Piece piece{at, std::vector<std::byte>(n)};
                e57::readLogical(in, at, piece.bytes);
                return out.push(std::move(piece));
            });
        });
        while (std::optional<Piece> piece = pieces.next()) {
            progress.throwIfCancelled();
            e57::writeLogical(file, piece->at + kIndexPacketLength, piece->bytes);
        }
    }
    const std::uint64_t dataPhysical = e57::physicalOffset(l + kIndexPacketLength);
    e57::storeLittle(index.data() + 24, dataPhysical, 8);
    e57::writeLogical(file, l, index);
    auto header = readFixed<kSectionHeaderLength>(file, c);
    e57::storeLittle(header.data() + 16, dataPhysical, 8);
    e57::storeLittle(header.data() + 24, e57::physicalOffset(l), 8);
    e57::writeLogical(file, c, header);
}

void rewritePages(const std::filesystem::path& path, Progress& progress, std::size_t movePiecesAhead) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    if (!file)
        throw std::runtime_error("Cannot finalize E57 export");
    const auto header = readFixed<kHeaderLength>(file, 0);
    if (std::memcmp(header.data(), "ASTM-E57", 8) != 0 || e57::loadLittle(header.data() + 40, 8) != e57::kPageSize)
        throw std::runtime_error("Unexpected E57 export header");
    const std::uint64_t xml = e57::logicalOffset(e57::loadLittle(header.data() + 24, 8));

    for (std::uint64_t c = kHeaderLength; c < xml;) {
        progress.throwIfCancelled();
        const auto section = readFixed<kSectionHeaderLength>(file, c);
        const std::uint64_t length = e57::loadLittle(section.data() + 8, 8);
        if (section[0] != std::byte{1} || length < kSectionHeaderLength || length > xml - c)
            throw std::runtime_error("Unexpected E57 export section layout");
        const std::uint64_t data = e57::loadLittle(section.data() + 16, 8);
        const std::uint64_t indexPacket = e57::loadLittle(section.data() + 24, 8);
        if (indexPacket != 0 && indexPacket >= data) {
            const std::uint64_t h = e57::logicalOffset(indexPacket);
            const std::uint64_t l = e57::logicalOffset(data);
            if (l != c + kSectionHeaderLength || h < l || h > c + length - kIndexPacketLength)
                throw std::runtime_error("Unexpected E57 export index layout");
            const auto index = readFixed<kIndexPacketLength>(file, h);
            if (index[0] != std::byte{0} || e57::loadLittle(index.data() + 2, 2) != kIndexPacketLength - 1 ||
                e57::loadLittle(index.data() + 4, 2) != 1 || index[6] != std::byte{0} ||
                e57::loadLittle(index.data() + 16, 8) != 0 || e57::loadLittle(index.data() + 24, 8) != data)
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

} // namespace

void finalizeE57Pages(const std::filesystem::path& path, Progress& progress) {
    finalizeE57Pages(path, progress, kMovePiecesAhead);
}

void finalizeE57Pages(const std::filesystem::path& path, Progress& progress, std::size_t movePiecesAhead) {
    try {
        rewritePages(path, progress, movePiecesAhead);
    } catch (const e57::Error& error) {
        // The library's page failures in this module's words.
        if (error.code() == e57::kReadFailed)
            throw std::runtime_error("Cannot read E57 export pages");
        if (error.code() == e57::kWriteFailed)
            throw std::runtime_error("Cannot write E57 export pages");
        throw;
    }
}

} // namespace quelmar
