/*
 * Builds E57 files byte by byte for tests, without the library's writer. Small encoders
 * (little-endian integers, LSB-first bit packing) produce packet bytes. Layout collects the
 * logical bytestream behind a zeroed 48-byte header; section appends packets and then patches
 * their 32-byte section header once offsets are known. finish appends the XML, pads to whole
 * pages, fills the file header, and places a big-endian CRC-32C after each page's data. Offsets
 * written into the file are physical, converted with e57::physicalOffset, while Layout itself
 * counts logical bytes.
 */
#include "e57_files.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace e57_files {

// Emits the low size bytes of value, least significant first, and drops higher bits; e.g.
// littleEndian(0x0102, 3) gives bytes 02 01 00.
std::string littleEndian(std::uint64_t value, unsigned size) {
    std::string bytes;
    for (unsigned i = 0; i < size; ++i, value >>= 8)
        bytes += static_cast<char>(value & 0xFF);
    return bytes;
}

// bit is a running position across all values, so a value can start in the middle of a byte; bits
// of a value above bits are ignored. E.g. {1, 2} at 3 bits: 1 sets bit 0 and 2 sets bit 4, giving
// the single byte 0x11.
std::string packBits(const std::vector<std::uint64_t>& values, unsigned bits) {
    std::string bytes;
    std::size_t bit = 0;
    for (const std::uint64_t value : values)
        for (unsigned i = 0; i < bits; ++i, ++bit) {
            // A zero byte is added before any bit lands in it, so bytes.back() below always
            // exists.
            if (bit % 8 == 0)
                bytes += '\0';
            if (value >> i & 1)
                bytes.back() = static_cast<char>(bytes.back() | (1 << (bit % 8)));
        }
    return bytes;
}

// Layout: type byte 1, a zero byte, the length minus one in 2 bytes, the stream count in 2 bytes,
// one 2-byte length per stream, then the streams concatenated in order.
std::string dataPacket(const std::vector<std::string>& streams) {
    std::string body;
    std::string lengths;
    for (const std::string& s : streams) {
        lengths += littleEndian(s.size(), 2);
        body += s;
    }
    // Six bytes of fixed header, rounded up to a multiple of 4; e.g. one 3-byte stream gives 6 + 2
    // + 3 = 11, so 12, with one zero byte of padding from resize.
    std::size_t length = 6 + lengths.size() + body.size();
    length = (length + 3) / 4 * 4;
    std::string packet = std::string(1, '\1') + '\0' + littleEndian(length - 1, 2) + littleEndian(streams.size(), 2) +
                         lengths + body;
    packet.resize(length, '\0');
    return packet;
}

// A 16-byte header (type 0, zero, length minus one, entry count, ten zero bytes), then 8 bytes of
// record number and 8 of offset per entry; two entries give 48 bytes, stored as 47.
std::string indexPacket(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& entries) {
    const std::size_t length = 16 + 16 * entries.size();
    std::string packet = std::string(1, '\0') + '\0' + littleEndian(length - 1, 2) + littleEndian(entries.size(), 2) +
                         std::string(10, '\0');
    for (const auto& [record, offset] : entries)
        packet += littleEndian(record, 8) + littleEndian(offset, 8);
    return packet;
}

// Type 2, length minus one, then zeros up to length.
std::string emptyPacket(std::size_t length) {
    std::string packet = std::string(1, '\2') + '\0' + littleEndian(length - 1, 2);
    packet.resize(length, '\0');
    return packet;
}

// The 48 zero bytes hold the place of the file header that finish writes.
Layout::Layout() : logical_(48, '\0') {}

// Returns where the bytes begin, i.e. the size before appending.
std::uint64_t Layout::append(const std::string& bytes) {
    const std::uint64_t at = logical_.size();
    logical_ += bytes;
    return at;
}

void Layout::overwrite(std::uint64_t logical, const std::string& bytes) {
    logical_.replace(logical, bytes.size(), bytes);
}

// Reserves the section header first so the packets' offsets are known before it is written. A
// negative packet index writes offset 0; any other must lie within packets.
std::uint64_t Layout::section(const std::vector<std::string>& packets, int dataPacket, int indexPacketAt) {
    const std::uint64_t start = append(std::string(32, '\0'));
    std::vector<std::uint64_t> offsets;
    for (const std::string& p : packets)
        offsets.push_back(e57::physicalOffset(append(p)));
    const std::uint64_t data = dataPacket < 0 ? 0 : offsets[dataPacket];
    const std::uint64_t index = indexPacketAt < 0 ? 0 : offsets[indexPacketAt];
    // Type byte 1, seven zero bytes, then the section length counted in logical bytes from its
    // header to the current end; e.g. a header at 48 followed by one 12-byte packet gives 92 - 48
    // = 44.
    overwrite(start, std::string(1, '\1') + std::string(7, '\0') + littleEndian(size() - start, 8) +
                         littleEndian(data, 8) + littleEndian(index, 8));
    return e57::physicalOffset(start);
}

// Works on a copy of logical_, so the same layout can be finished more than once.
std::string Layout::finish(const std::string& xml, std::uint64_t pageSize) const {
    std::string logical = logical_;
    const std::uint64_t xmlLogical = logical.size();
    logical += xml;
    // Rounds up to whole pages.
    const std::uint64_t pages = (logical.size() + e57::kPageData - 1) / e57::kPageData;
    logical.resize(pages * e57::kPageData, '\0');
    // Header fields: signature, major 1, minor 0, the physical file length, the XML's physical
    // offset, its length in bytes, then pageSize. Only this field uses pageSize; pages are always
    // cut at kPageData.
    logical.replace(0, 48, std::string("ASTM-E57") + littleEndian(1, 4) + littleEndian(0, 4) +
                               littleEndian(pages * e57::kPageSize, 8) + littleEndian(e57::physicalOffset(xmlLogical), 8) +
                               littleEndian(xml.size(), 8) + littleEndian(pageSize, 8));
    std::string file;
    for (std::uint64_t p = 0; p < pages; ++p) {
        const std::string data = logical.substr(p * e57::kPageData, e57::kPageData);
        // The checksum covers the page's data bytes only and is stored most significant byte
        // first.
        const std::uint32_t crc = e57::crc32cPortable(std::as_bytes(std::span<const char>(data)));
        file += data;
        for (int i = 3; i >= 0; --i)
            file += static_cast<char>(crc >> (8 * i) & 0xFF);
    }
    return file;
}

// The children are inserted verbatim, without escaping.
std::string fileXml(const std::string& data3DChildren) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<e57Root type=\"Structure\" xmlns=\"http://www.astm.org/COMMIT/E57/2010-e57-v1.0\">\n"
           "<formatName type=\"String\"><![CDATA[ASTM E57 3D Imaging Data File]]></formatName>\n"
           "<data3D type=\"Vector\" allowHeterogeneousChildren=\"1\">" +
           data3DChildren + "</data3D>\n<images2D type=\"Vector\" allowHeterogeneousChildren=\"1\"/>\n</e57Root>\n";
}

// extra is placed before points; sectionOffset is the physical offset that section returns.
std::string scanXml(std::uint64_t sectionOffset, std::uint64_t records, const std::string& prototype,
                    const std::string& extra) {
    return "<vectorChild type=\"Structure\">" + extra + "<points type=\"CompressedVector\" fileOffset=\"" +
           std::to_string(sectionOffset) + "\" recordCount=\"" + std::to_string(records) +
           "\"><prototype type=\"Structure\">" + prototype +
           "</prototype><codecs type=\"Vector\" allowHeterogeneousChildren=\"1\"/></points></vectorChild>";
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open also lands here, since write on a closed stream sets failbit.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// A missing file yields an empty string, not an error.
std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool everyChecksumValid(const std::string& file) {
    // An empty file or one that is not a whole number of pages fails before any checksum is read.
    if (file.empty() || file.size() % e57::kPageSize != 0)
        return false;
    for (std::size_t p = 0; p < file.size(); p += e57::kPageSize) {
        const std::uint32_t crc =
            e57::crc32cPortable(std::as_bytes(std::span<const char>(file.data() + p, e57::kPageData)));
        std::uint32_t stored = 0;
        for (int i = 0; i < 4; ++i)
            stored = stored << 8 | static_cast<unsigned char>(file[p + e57::kPageData + i]);
        if (crc != stored)
            return false;
    }
    return true;
}

} // namespace e57_files
