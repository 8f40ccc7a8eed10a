// Opening a file: the header, then the XML section as a tree.
#include "e57/detail/pages.h"
#include "e57/detail/reader_impl.h"
#include "e57/detail/xml_tree.h"

#include <cstring>

namespace e57 {

// Reads and checks the file header, then reads and parses the XML section; any fault throws before
// the object exists.
Reader::Impl::Impl(detail::PageReader file) : pages(std::move(file)) {
    const std::string& name = pages.fileName();
    // Without one whole page, the header read would fail with a plain read error; this check gives
    // the header error instead.
    if (pages.pageCount() == 0)
        throw Error(std::string(kBadFileHeader), "fileName=" + name + " the file is shorter than one page");
    // Header fields read here, each little-endian: the signature at byte 0, the major version at 8
    // (4 bytes), the file's physical length at 16, the XML physical offset at 24, the XML logical
    // length at 32 and the page size at 40; bytes 12 to 15 are not read.
    std::byte header[48];
    pages.read(0, header);
    if (std::memcmp(header, "ASTM-E57", 8) != 0)
        throw Error(std::string(kBadFileHeader), "fileName=" + name + " the signature is not ASTM-E57");
    const std::uint64_t major = loadLittle(header + 8, 4);
    const std::uint64_t physicalLength = loadLittle(header + 16, 8);
    const std::uint64_t xmlPhysical = loadLittle(header + 24, 8);
    const std::uint64_t xmlLength = loadLittle(header + 32, 8);
    const std::uint64_t pageSize = loadLittle(header + 40, 8);
    if (major != 1)
        throw Error(std::string(kBadFileHeader), "fileName=" + name + " majorVersion=" + std::to_string(major));
    if (pageSize != kPageSize)
        throw Error(std::string(kBadFileHeader), "fileName=" + name + " pageSize=" + std::to_string(pageSize));
    // The declared length must be whole pages and no more than the file holds; pages beyond it are
    // tolerated.
    if (physicalLength % kPageSize != 0 || physicalLength / kPageSize > pages.pageCount())
        throw Error(std::string(kBadFileHeader), "fileName=" + name + " filePhysicalLength=" +
                                                     std::to_string(physicalLength) + " does not match the file");
    const std::uint64_t xmlLogical = logicalOffset(xmlPhysical);
    // The XML offset must not point into a page's checksum bytes. The length is checked against
    // the remaining room by subtraction, so a huge value cannot overflow a sum.
    if (xmlPhysical % kPageSize >= kPageData || xmlLogical > pages.logicalLength() ||
        xmlLength > pages.logicalLength() - xmlLogical || xmlLength == 0)
        throw Error(std::string(kBadFileHeader), "fileName=" + name + " xmlPhysicalOffset=" +
                                                     std::to_string(xmlPhysical) + " xmlLogicalLength=" +
                                                     std::to_string(xmlLength) + " lie outside the file");
    // The whole section is read into one string before parsing.
    std::string xml(static_cast<std::size_t>(xmlLength), '\0');
    pages.read(xmlLogical, std::as_writable_bytes(std::span<char>(xml)));
    root = detail::parseXmlTree(xml, name);
}

Reader::Reader(const std::filesystem::path& path) : impl_(std::make_unique<Impl>(detail::PageReader(path))) {}
Reader::Reader(std::unique_ptr<std::istream> in, std::string fileName)
    : impl_(std::make_unique<Impl>(detail::PageReader(std::move(in), std::move(fileName)))) {}
Reader::Reader(Reader&&) noexcept = default;
Reader::~Reader() = default;

const Node& Reader::root() const noexcept {
    return *impl_->root;
}

CompressedVectorReader Reader::read(const Node& compressedVector, std::vector<Buffer> buffers) {
    return CompressedVectorReader(
        std::make_unique<CompressedVectorReader::Impl>(impl_->pages, compressedVector, std::move(buffers)));
}

} // namespace e57
