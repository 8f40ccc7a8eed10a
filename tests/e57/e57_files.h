// Hand-made E57 files for the library's tests: the logical bytes are laid out by the test, then
// cut into checksummed pages. Independent of the library's own writer on purpose.
#pragma once

#include <e57/e57.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace e57_files {

std::string littleEndian(std::uint64_t value, unsigned size);

// Values packed least significant bit first, bits each, as one continuous bytestream.
std::string packBits(const std::vector<std::uint64_t>& values, unsigned bits);

std::string dataPacket(const std::vector<std::string>& streams);
std::string indexPacket(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& entries);
std::string emptyPacket(std::size_t length);

// A file's logical bytes: the 48-byte header first, binary sections appended after it.
class Layout {
public:
    Layout();
    std::uint64_t size() const noexcept { return logical_.size(); }
    std::uint64_t append(const std::string& bytes); // returns the logical offset
    void overwrite(std::uint64_t logical, const std::string& bytes);

    // A compressed vector section holding the packets; returns its physical offset. dataPacket is
    // the index (within packets) of the packet the header points to as the first data packet;
    // indexPacket the index of the index packet, or -1 for none.
    std::uint64_t section(const std::vector<std::string>& packets, int dataPacket, int indexPacket);

    // The whole file with the XML appended, every page checksummed.
    std::string finish(const std::string& xml, std::uint64_t pageSize = 1024) const;

private:
    std::string logical_;
};

// The XML of a file with one scan (or several) given by their inner XML of "data3D".
std::string fileXml(const std::string& data3DChildren);
// One scan: a points compressed vector at the section with the prototype's inner XML.
std::string scanXml(std::uint64_t sectionOffset, std::uint64_t records, const std::string& prototype,
                    const std::string& extra = "");

void writeBytes(const std::filesystem::path& path, const std::string& bytes);
std::string readBytes(const std::filesystem::path& path);

// True when every page of the file carries the checksum of its data.
bool everyChecksumValid(const std::string& file);

} // namespace e57_files
