// The logical bytes of an E57 file (its pages without their checksums) taken apart as far as their
// structure can be found, and the mutations of the E57 fuzz targets. A file whose bytes change
// anywhere fails at the first checksum, and a section or packet whose size changes without its
// lengths fails at the first length check, so the mutations work on the logical bytes, keep the
// lengths and offsets around what they change in step, and the pages are checksummed afresh.
#pragma once

#include "mutation.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fuzzing {

// Logical offsets throughout; the file stores physical ones.
struct E57Packet {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint8_t type = 0;
    std::vector<std::uint64_t> streamStarts; // a data packet's bytestreams, as far as they lie inside it
    std::vector<std::uint64_t> streamLengths;
};

struct E57Section {
    bool hasHeader = true; // false for a bare packet stream, whose length lies elsewhere
    std::uint64_t start = 0;
    std::uint64_t packetsFrom = 0;
    std::uint64_t packetsEnd = 0;
    std::vector<E57Packet> packets;
};

struct E57Layout {
    bool header = false;       // the file header's fields are there
    bool xml = false;          // and the XML section it points at lies inside the file
    std::uint64_t xmlStart = 0;
    std::uint64_t xmlLength = 0;
    std::vector<E57Section> sections; // compressed-vector sections named by the XML section
};

// Every whole page's 1020 data bytes; a cut last page is left out, as the reader leaves it.
std::vector<std::uint8_t> logicalBytes(std::span<const std::uint8_t> file);
// Pages of the logical bytes with their checksums; the last page is filled with zero bytes.
std::vector<std::uint8_t> pagedFile(std::span<const std::uint8_t> logical);

E57Layout readE57Layout(std::span<const std::uint8_t> logical);

// Where a length that holds a range of the file is stored: the stored value is the length less
// bias (a packet stores its length less one).
struct E57Length {
    std::uint64_t at = 0;
    unsigned width = 0;
    std::uint64_t bias = 0;
};

// Replaces logical bytes [at, at + length) and keeps the file in step: the given lengths grow or
// shrink with the range, the offsets to what lies behind it move with it (the XML section's, each
// section's packets and index, the fileOffset attributes of the XML section) and a physical length
// that matched the file still does. False, and nothing changed, when a length would not fit its
// field or the file would grow past maxSize.
bool replaceRange(std::vector<std::uint8_t>& logical, const E57Layout& layout, std::uint64_t at, std::uint64_t length,
                  std::span<const std::uint8_t> replacement, std::span<const E57Length> lengths, std::size_t maxSize);
// The packets that lie one after the other in [from, end).
std::vector<E57Packet> readPackets(std::span<const std::uint8_t> logical, std::uint64_t from, std::uint64_t end);

// One to three structure-aware moves on an E57 file's logical bytes, or libFuzzer's own mutation;
// the result stays within maxSize bytes.
void mutateE57Logical(std::vector<std::uint8_t>& logical, std::size_t maxSize, Random& random);

// The moves on a bare packet stream that fills bytes [from, end), each packet within 64 KiB as
// the format allows: packet header fields, bytestream lengths and bytes, whole packets repeated,
// dropped or added empty.
void mutatePacketStream(std::vector<std::uint8_t>& bytes, std::uint64_t from, std::size_t maxSize, Random& random);

} // namespace fuzzing
