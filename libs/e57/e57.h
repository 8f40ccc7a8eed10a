// Our E57 (ASTM E2807) library: the paged physical layer with CRC-32C checksums, the XML element
// tree, reading compressed vectors into typed buffers in blocks, and a writer for point scans.
// Every failure is an Error carrying a code text and a context text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace e57 {

// What went wrong (the code text, a fixed wording per kind of fault) and where (the context).
class Error : public std::runtime_error {
public:
    Error(std::string code, std::string context);
    const std::string& code() const noexcept { return code_; }
    const std::string& context() const noexcept { return context_; }

private:
    std::string code_;
    std::string context_;
};

// The code texts.
inline constexpr std::string_view kOpenFailed = "cannot open file";
inline constexpr std::string_view kFileExists = "file already exists";
inline constexpr std::string_view kReadFailed = "read failed";
inline constexpr std::string_view kWriteFailed = "write failed";
inline constexpr std::string_view kBadFileHeader = "bad file header";
inline constexpr std::string_view kBadChecksum = "checksum mismatch, file is corrupted";
inline constexpr std::string_view kBadXml = "XML section cannot be parsed";
inline constexpr std::string_view kBadElement = "bad element";
inline constexpr std::string_view kBadSection = "bad binary section";
inline constexpr std::string_view kBadPacket = "bad compressed vector packet";
inline constexpr std::string_view kUnsupportedPrototype = "prototype field cannot be bound";
inline constexpr std::string_view kNotRepresentable = "value not representable in the buffer";
inline constexpr std::string_view kBadApiUse = "bad use of the E57 interface";

// CRC-32C (Castagnoli) of the bytes, as E57 pages carry it. Uses the CPU's CRC32 instruction when
// it has one; crc32cPortable is the table form that must give the same results.
std::uint32_t crc32c(std::span<const std::byte> bytes) noexcept;
std::uint32_t crc32cPortable(std::span<const std::byte> bytes) noexcept;
bool crc32cUsesHardware() noexcept;

inline constexpr std::uint64_t kPageSize = 1024;
inline constexpr std::uint64_t kPageData = 1020; // the last 4 bytes of a page are its checksum

inline constexpr std::uint64_t physicalOffset(std::uint64_t logical) noexcept {
    return logical / kPageData * kPageSize + logical % kPageData;
}
inline constexpr std::uint64_t logicalOffset(std::uint64_t physical) noexcept {
    return physical / kPageSize * kPageData + physical % kPageSize;
}

// Rewriting a file in place, through a stream the caller opened. Every page a logical range
// touches is read whole and none is verified: the pages are about to be written again. A page
// missing from the file fails with kReadFailed, a write the stream refuses with kWriteFailed.
// Copies the data bytes from the logical offset on into out.
void readLogical(std::istream& file, std::uint64_t logical, std::span<std::byte> out);
// Places the bytes at the logical offset and gives every page touched its new checksum.
void writeLogical(std::iostream& file, std::uint64_t logical, std::span<const std::byte> bytes);

// The unsigned integers of the file header, section headers and packets: size bytes (at most 8),
// least significant first.
inline std::uint64_t loadLittle(const std::byte* p, unsigned size) noexcept {
    std::uint64_t value = 0;
    for (unsigned i = size; i > 0; --i)
        value = value << 8 | std::to_integer<std::uint64_t>(p[i - 1]);
    return value;
}
inline void storeLittle(std::byte* p, std::uint64_t value, unsigned size) noexcept {
    for (unsigned i = 0; i < size; ++i, value >>= 8)
        p[i] = static_cast<std::byte>(value & 0xFF);
}

enum class NodeType { Structure, Vector, CompressedVector, Integer, ScaledInteger, Float, String, Blob };

// One element of the XML tree. Children are owned by their parent and keep their address while
// siblings are added (the writer relies on that).
struct Node {
    NodeType type = NodeType::Structure;
    std::string name;
    std::vector<std::unique_ptr<Node>> children; // Structure, Vector; CompressedVector: prototype, codecs

    // Integer and ScaledInteger (raw values); ScaledInteger adds scale and offset.
    std::int64_t integer = 0;
    std::int64_t minimum = std::numeric_limits<std::int64_t>::min();
    std::int64_t maximum = std::numeric_limits<std::int64_t>::max();
    double scale = 1;
    double offset = 0;

    // Float.
    double real = 0;
    double realMinimum = std::numeric_limits<double>::lowest();
    double realMaximum = std::numeric_limits<double>::max();
    bool singlePrecision = false;

    std::string text; // String

    std::uint64_t fileOffset = 0;  // CompressedVector: its binary section; Blob: its data (physical)
    std::uint64_t recordCount = 0; // CompressedVector
    std::uint64_t blobLength = 0;  // Blob
    bool heterogeneous = false;    // Vector: allowHeterogeneousChildren

    // The child of that name, or null.
    const Node* child(std::string_view childName) const noexcept;
    // The node at a path of child names separated by '/', or null.
    const Node* find(std::string_view path) const noexcept;
    // The numeric value: Integer as is, ScaledInteger scaled, Float as is; null-safe helper below.
    double number() const noexcept;

    Node& add(std::unique_ptr<Node> node);
};

// Constructors for building a tree to write.
std::unique_ptr<Node> structureNode(std::string name);
std::unique_ptr<Node> vectorNode(std::string name, bool heterogeneous);
std::unique_ptr<Node> integerNode(std::string name, std::int64_t value, std::int64_t minimum, std::int64_t maximum);
std::unique_ptr<Node> floatNode(std::string name, double value, double minimum = std::numeric_limits<double>::lowest(),
                                double maximum = std::numeric_limits<double>::max(), bool singlePrecision = false);
std::unique_ptr<Node> stringNode(std::string name, std::string value);
// A compressed vector whose records have the prototype's fields; codecs is an empty vector.
std::unique_ptr<Node> compressedVectorNode(std::string name, std::unique_ptr<Node> prototype);

// A caller's buffer for one prototype field. Double buffers receive scaled values; integer buffers
// receive the stored integer (a ScaledInteger's raw value), refused when it does not fit.
using BufferSpan = std::variant<std::span<double>, std::span<std::int8_t>, std::span<std::uint16_t>,
                                std::span<std::uint8_t>>;
struct Buffer {
    std::string field; // a child name of the prototype
    BufferSpan data;
};

class CompressedVectorReader {
public:
    CompressedVectorReader(CompressedVectorReader&&) noexcept;
    CompressedVectorReader& operator=(CompressedVectorReader&&) noexcept;
    ~CompressedVectorReader();

    // Fills the buffers with the next records, at most as many as the smallest buffer holds;
    // returns how many, 0 once every record has been read.
    std::size_t read();

    class Impl;

private:
    friend class Reader;
    explicit CompressedVectorReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class Reader {
public:
    // Opens the file, checks its header and parses its XML section.
    explicit Reader(const std::filesystem::path& path);
    // The same, through a stream the caller opened (it must be able to seek); the name is the one
    // messages give. A stream that is not open fails as a file that cannot be opened does.
    Reader(std::unique_ptr<std::istream> in, std::string fileName);
    Reader(Reader&&) noexcept;
    ~Reader();

    const Node& root() const noexcept;

    // Reads the records of a compressed vector of this file's tree. Every page read is verified.
    CompressedVectorReader read(const Node& compressedVector, std::vector<Buffer> buffers);

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Where a compressed vector's section keeps its index packet. After the data, the packet's place
// is found once the data is written; first, right after the section header, readers that stream
// the file meet it before any data. Both name the first data packet only.
enum class IndexPlacement { AfterData, First };

class CompressedVectorWriter {
public:
    CompressedVectorWriter(CompressedVectorWriter&&) noexcept;
    ~CompressedVectorWriter();

    // Appends the first count entries of every buffer as records.
    void write(std::size_t count);
    // Ends the section: the last data packet, then the index packet when it goes after the data.
    // Sets the node's recordCount and fileOffset. A section without records has no index packet.
    void close();

    class Impl;

private:
    friend class Writer;
    explicit CompressedVectorWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class Writer {
public:
    // Creates the file; fails with kFileExists when anything is at the path already (also a link),
    // so that no file is ever overwritten. The root holds the standard's file-level members and
    // empty "data3D" and "images2D" vectors.
    explicit Writer(const std::filesystem::path& path);
    Writer(Writer&&) noexcept;
    ~Writer();

    Node& root() noexcept;

    // Writes the records of a compressed vector node of this tree. Only one at a time; the node
    // must stay in the tree until close.
    CompressedVectorWriter write(Node& compressedVector, std::vector<Buffer> buffers,
                                 IndexPlacement index = IndexPlacement::AfterData);

    // Appends the XML section and completes the file header.
    void close();

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace e57
