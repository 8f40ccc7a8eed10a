// Writing: pages are filled in order and checksummed as they are completed; the file header and
// a section's header, known only at the end, are patched into pages already written.
#include "e57/detail/pages.h"
#include "e57/detail/xml_tree.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>

namespace e57 {

namespace {

// Builds a braced text of 32 random hexadecimal digits with a hyphen before the 9th, 13th, 17th
// and 21st digits, giving groups of 8, 4, 4, 4 and 12.
std::string newGuid() {
    std::random_device random;
    std::string guid = "{";
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20)
            guid += '-';
        // One random draw per digit; only its low 4 bits are used.
        guid += digits[random() & 15];
    }
    return guid + "}";
}

// A packet's length is stored as length minus 1 in 2 bytes, so 65536 is the most it can be.
constexpr std::size_t kMaxPacket = 65536;
// Its fields are length minus 1 at byte 2, the entry count at byte 4 and the entry's packet offset
// at byte 24; all other bytes stay zero.
constexpr std::size_t kIndexPacketLength = 32; // one entry

} // namespace

// The other node factories start from this node and overwrite the type, so every node begins with
// the defaults a fresh Node has.
std::unique_ptr<Node> structureNode(std::string name) {
    auto node = std::make_unique<Node>();
    node->type = NodeType::Structure;
    node->name = std::move(name);
    return node;
}

std::unique_ptr<Node> vectorNode(std::string name, bool heterogeneous) {
    auto node = structureNode(std::move(name));
    node->type = NodeType::Vector;
    node->heterogeneous = heterogeneous;
    return node;
}

std::unique_ptr<Node> integerNode(std::string name, std::int64_t value, std::int64_t minimum, std::int64_t maximum) {
    auto node = structureNode(std::move(name));
    node->type = NodeType::Integer;
    node->integer = value;
    node->minimum = minimum;
    node->maximum = maximum;
    return node;
}

std::unique_ptr<Node> floatNode(std::string name, double value, double minimum, double maximum, bool singlePrecision) {
    auto node = structureNode(std::move(name));
    node->type = NodeType::Float;
    node->real = value;
    node->realMinimum = minimum;
    node->realMaximum = maximum;
    node->singlePrecision = singlePrecision;
    return node;
}

std::unique_ptr<Node> stringNode(std::string name, std::string value) {
    auto node = structureNode(std::move(name));
    node->type = NodeType::String;
    node->text = std::move(value);
    return node;
}

// The prototype must be non-null; it is renamed to prototype whatever it was called, and an empty
// heterogeneous codecs vector follows it.
std::unique_ptr<Node> compressedVectorNode(std::string name, std::unique_ptr<Node> prototype) {
    auto node = structureNode(std::move(name));
    node->type = NodeType::CompressedVector;
    prototype->name = "prototype";
    node->add(std::move(prototype));
    node->add(vectorNode("codecs", true));
    return node;
}

class Writer::Impl {
public:
    // Opening for both reading and writing needs an existing file, hence createNewFile first;
    // patch later reads pages back through the same stream.
    explicit Impl(const std::filesystem::path& path) : fileName_(detail::pathText(path)) {
        detail::createNewFile(path);
        file_.open(path, std::ios::binary | std::ios::in | std::ios::out);
        if (!file_)
            throw Error(std::string(kOpenFailed), "fileName=" + fileName_);
        // The root gets its standard children now; callers add theirs through root() before close
        // writes the tree out.
        root_ = structureNode("e57Root");
        root_->add(stringNode("formatName", "ASTM E57 3D Imaging Data File"));
        root_->add(stringNode("guid", newGuid()));
        root_->add(integerNode("versionMajor", 1, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max()));
        root_->add(integerNode("versionMinor", 0, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max()));
        root_->add(stringNode("e57LibraryVersion", "selvox-e57 1"));
        root_->add(vectorNode("data3D", true));
        root_->add(vectorNode("images2D", true));
        // 48 zero bytes keep the place of the file header at logical 0 until close patches it in.
        page_.resize(kPageSize);
        const std::byte header[48] = {};
        append(header);
    }

    Node& root() noexcept { return *root_; }
    std::uint64_t position() const noexcept { return logical_; }
    const std::string& fileName() const noexcept { return fileName_; }

    // Copies into the current page's data bytes and completes the page each time they fill;
    // logical_ advances by the bytes taken, so it always names the next byte to fill.
    void append(std::span<const std::byte> bytes) {
        while (!bytes.empty()) {
            const std::size_t at = static_cast<std::size_t>(logical_ % kPageData);
            const std::size_t n = std::min<std::size_t>(bytes.size(), kPageData - at);
            std::memcpy(page_.data() + at, bytes.data(), n);
            bytes = bytes.subspan(n);
            logical_ += n;
            // A page whose data is full is completed at once, so page_ never holds a full page
            // between calls.
            if (logical_ % kPageData == 0)
                flushPage();
        }
    }

    // Overwrites bytes already appended.
    void patch(std::uint64_t logical, std::span<const std::byte> bytes) {
        // Works page by page and needs the range already appended. A stretch on a page before the
        // current one is read back from the file, while a stretch on the current page goes into
        // page_ and gets its checksum when that page is completed.
        std::byte page[kPageSize];
        while (!bytes.empty()) {
            const std::uint64_t index = logical / kPageData;
            const std::size_t at = static_cast<std::size_t>(logical % kPageData);
            const std::size_t n = std::min<std::size_t>(bytes.size(), kPageData - at);
            // The current page, not yet completed, is changed in memory only.
            if (index == logical_ / kPageData) {
                std::memcpy(page_.data() + at, bytes.data(), n);
            } else {
                writeQueuedPages(); // the page may still be among them
                // After a read the stream must seek before it writes.
                streamPage_ = kStreamPageUnknown;
                // A completed page is read back whole, changed, given a new checksum and written
                // back in place.
                file_.seekg(static_cast<std::streamoff>(index * kPageSize));
                if (!file_.read(reinterpret_cast<char*>(page), kPageSize))
                    throw Error(std::string(kReadFailed), "fileName=" + fileName_ + " page=" + std::to_string(index));
                std::memcpy(page + at, bytes.data(), n);
                detail::storeChecksum(page);
                writePage(index, page);
            }
            bytes = bytes.subspan(n);
            logical += n;
        }
    }

    // Order matters. The XML goes after every section, and the last page is completed so that
    // pagesWritten_ counts it. Then the header, which needs the XML offset and the page count, is
    // patched into page 0. Last, the stream is flushed and closed.
    void close() {
        if (closed_)
            throw Error(std::string(kBadApiUse), "fileName=" + fileName_ + " the writer is already closed");
        // An open section would leave its header unpatched and its node without an offset and a
        // record count.
        if (sectionOpen)
            throw Error(std::string(kBadApiUse), "fileName=" + fileName_ + " a compressed vector is still being written");
        const std::string xml = detail::formatXmlTree(*root_);
        const std::uint64_t xmlLogical = logical_;
        append(std::as_bytes(std::span<const char>(xml)));
        // If the XML ended exactly at a page end, append has already completed that page.
        if (logical_ % kPageData != 0)
            flushPage();
        std::byte header[48];
        std::memcpy(header, "ASTM-E57", 8);
        storeLittle(header + 8, 1, 4);
        storeLittle(header + 12, 0, 4);
        // The physical length counts every completed page, the queued ones included.
        storeLittle(header + 16, pagesWritten_ * kPageSize, 8);
        storeLittle(header + 24, physicalOffset(xmlLogical), 8);
        storeLittle(header + 32, xml.size(), 8);
        storeLittle(header + 40, kPageSize, 8);
        // Page 0 is completed by now, so patch reads it back from the file and rewrites it with a
        // new checksum.
        patch(0, header);
        writeQueuedPages();
        file_.flush();
        if (!file_)
            throw Error(std::string(kWriteFailed), "fileName=" + fileName_);
        file_.close();
        // Closing the file can fail on its own, so it is checked separately from the flush.
        if (file_.fail())
            throw Error(std::string(kWriteFailed), "fileName=" + fileName_ + " cannot close");
        closed_ = true;
    }

    // Set by CompressedVectorWriter while one of its sections is being written; it allows one open
    // section at a time and blocks close meanwhile.
    bool sectionOpen = false;

private:
    // Writes count pages from the first given on. Seeks only when the stream is not there already:
    // a seek costs a system call of its own.
    void writePages(std::uint64_t first, const std::byte* pages, std::size_t count) {
        // streamPage_ tells where the last write left the stream.
        if (first != streamPage_)
            file_.seekp(static_cast<std::streamoff>(first * kPageSize));
        // The position is marked unknown before writing, so a write that throws leaves it treated
        // as unknown.
        streamPage_ = kStreamPageUnknown;
        if (!file_.write(reinterpret_cast<const char*>(pages), static_cast<std::streamsize>(count * kPageSize)))
            throw Error(std::string(kWriteFailed), "fileName=" + fileName_ + " page=" + std::to_string(first));
        streamPage_ = first + count;
    }

    void writePage(std::uint64_t index, const std::byte* page) { writePages(index, page, 1); }

    // The pages completed since the last write go out together: the stream passes a write of a
    // page or more straight to the system, so pages written one by one would cost one system call
    // each.
    void writeQueuedPages() {
        // The queue holds the most recently completed pages, so its first page is pagesWritten_ -
        // count.
        const std::size_t count = queued_.size() / kPageSize;
        if (count == 0)
            return;
        writePages(pagesWritten_ - count, queued_.data(), count);
        queued_.clear();
    }

    // Completes the current page and starts the next. A page the data filled needs no clearing:
    // only the last page of all is completed part full, and its unused tail is zeroed here.
    void flushPage() {
        // used is nonzero only for a page completed before its data was full.
        const std::size_t used = static_cast<std::size_t>(logical_ % kPageData);
        if (used != 0)
            std::fill(page_.begin() + static_cast<std::ptrdiff_t>(used), page_.begin() + kPageData, std::byte{0});
        detail::storeChecksum(page_.data());
        // The page goes into the queue, checksum included, and page_ is then reused for the next
        // page.
        queued_.insert(queued_.end(), page_.begin(), page_.end());
        ++pagesWritten_;
        // The queue is written out once it holds kQueuedBytes (1 MiB) or more.
        if (queued_.size() >= kQueuedBytes)
            writeQueuedPages();
        // Rounds logical_ up to the start of the next page: after a part-full page with 100 bytes
        // used, the rest of its data bytes are skipped in logical offsets too.
        logical_ = pagesWritten_ * kPageData;
    }

    static constexpr std::size_t kQueuedBytes = std::size_t{1} << 20;
    std::fstream file_;
    std::string fileName_;
    std::unique_ptr<Node> root_;
    // The page being filled, sized to a whole physical page in the constructor.
    std::vector<std::byte> page_;
    std::vector<std::byte> queued_; // completed pages not yet written, the last of them page pagesWritten_ - 1
    // The logical offset of the next byte that append takes.
    std::uint64_t logical_ = 0;
    // Pages completed so far, whether queued or written.
    std::uint64_t pagesWritten_ = 0;
    static constexpr std::uint64_t kStreamPageUnknown = ~std::uint64_t{0};
    // A freshly opened stream is at offset 0, the start of page 0.
    std::uint64_t streamPage_ = 0; // the page the stream's position is at
    bool closed_ = false;
};

class CompressedVectorWriter::Impl {
public:
    // Checks the node and buffers, builds one stream per prototype field in the prototype's order,
    // sizes packets to the fields' bits, and reserves the 32-byte section header at the writer's
    // current position for close to patch.
    Impl(Writer::Impl& file, Node& node, std::vector<Buffer> buffers, IndexPlacement index)
        : file_(file), node_(node), indexFirst_(index == IndexPlacement::First) {
        if (node.type != NodeType::CompressedVector || !node.child("prototype"))
            fail("is not a compressed vector with a prototype");
        if (file.sectionOpen)
            fail("another compressed vector is being written");
        const Node& prototype = *node.child("prototype");
        if (buffers.empty())
            fail("has no buffers");
        std::size_t totalBits = 0;
        for (const auto& field : prototype.children) {
            // A field takes the first buffer whose field name matches; other buffers are ignored.
            const auto buffer = std::find_if(buffers.begin(), buffers.end(),
                                             [&](const Buffer& b) { return b.field == field->name; });
            if (buffer == buffers.end())
                fail("field " + field->name + " has no buffer");
            Stream stream;
            stream.node = field.get();
            stream.buffer = buffer->data;
            // Float fields need a double buffer, and integer fields any buffer except a double
            // one.
            if (field->type == NodeType::Float) {
                stream.bits = field->singlePrecision ? 32 : 64;
                if (!std::holds_alternative<std::span<double>>(buffer->data))
                    fail("field " + field->name + " needs a double buffer");
            } else if (field->type == NodeType::Integer || field->type == NodeType::ScaledInteger) {
                // bitsForRange may give 0, which the packet sizing and bit packing below allow
                // for.
                stream.bits = detail::bitsForRange(*field);
                if (std::holds_alternative<std::span<double>>(buffer->data))
                    fail("field " + field->name + " needs an integer buffer");
            } else {
                fail("field " + field->name + " has a type this writer cannot write");
            }
            totalBits += stream.bits;
            streams_.push_back(std::move(stream));
        }
        // Room in a packet: its header, one length per stream, a partial byte per stream carried
        // into the packet and the padding to a multiple of 4.
        const std::size_t room = kMaxPacket - 6 - 3 * streams_.size() - 3;
        // With no bits at all any count fits; the floor of one record per packet keeps write
        // moving.
        recordsPerPacket_ = totalBits == 0 ? 65536 : std::max<std::size_t>(1, room * 8 / totalBits);
        sectionStart_ = file.position();
        // Zero bytes keep the header's place until close patches the real one in.
        const std::byte header[32] = {};
        file.append(header);
        file.sectionOpen = true;
    }

    // Each call encodes elements 0 to count - 1 of every buffer, so the caller refills the buffers
    // between calls; records carry over from call to call until a packet is full.
    void write(std::size_t count) {
        if (closed_)
            fail("is closed");
        for (const Stream& stream : streams_)
            if (std::visit([](const auto& s) { return s.size(); }, stream.buffer) < count)
                fail("a buffer holds fewer than the records to write");
        std::size_t first = 0;
        while (first < count) {
            // take stops at the packet boundary, so a packet is written exactly when
            // recordsPerPacket_ records are pending.
            const std::size_t take = std::min(count - first, recordsPerPacket_ - pendingRecords_);
            for (Stream& stream : streams_)
                encode(stream, first, take);
            pendingRecords_ += take;
            first += take;
            records_ += take;
            if (pendingRecords_ == recordsPerPacket_)
                writeDataPacket();
        }
    }

    // Pads the trailing bits of each stream with zeros to a whole byte, writes the last part-full
    // packet, then patches the header at sectionStart_. An index placed first was already written
    // before the first data packet; otherwise it is appended here after the last one.
    void close() {
        if (closed_)
            fail("is closed");
        for (Stream& stream : streams_)
            if (stream.fillBits > 0) {
                stream.pending.push_back(static_cast<std::byte>(stream.fill & 0xFF));
                stream.fill = 0;
                stream.fillBits = 0;
            }
        if (pendingRecords_ > 0)
            writeDataPacket();
        std::byte section[32] = {};
        // Header fields: byte 0 is 1, the section's length sits at byte 8, the first data packet's
        // physical offset at 16 and the index packet's at 24. With no records both offsets stay 0
        // and no index packet exists.
        section[0] = std::byte{1};
        if (records_ > 0) {
            if (!indexFirst_)
                appendIndexPacket(firstPacket_);
            storeLittle(section + 16, physicalOffset(firstPacket_), 8);
            storeLittle(section + 24, physicalOffset(indexPacket_), 8);
        }
        // The length is measured in logical bytes, from the header's start to the writer's
        // position.
        storeLittle(section + 8, file_.position() - sectionStart_, 8);
        file_.patch(sectionStart_, section);
        // These fields reach the XML only when Writer::close formats the tree, so a section must
        // be closed before that.
        node_.fileOffset = physicalOffset(sectionStart_);
        node_.recordCount = records_;
        closed_ = true;
        file_.sectionOpen = false;
    }

private:
    // After each putBits call, fillBits is below 8: whole bytes move into pending, and only the
    // leftover bits stay in fill.
    struct Stream {
        const Node* node = nullptr;
        BufferSpan buffer;
        unsigned bits = 0;
        std::vector<std::byte> pending; // whole bytes for the next packet
        std::uint64_t fill = 0;         // bits not yet making a whole byte
        unsigned fillBits = 0;
    };

    [[noreturn]] void fail(const std::string& what) const {
        throw Error(std::string(kBadApiUse), "fileName=" + file_.fileName() + " compressedVector=" + node_.name + " " + what);
    }

    // Packs bits-wide values least significant bit first, each above the bits already held; the
    // value must fit in stream.bits bits.
    void putBits(Stream& stream, std::uint64_t value) {
        const unsigned bits = stream.bits;
        stream.fill |= value << stream.fillBits;
        // Once the held bits reach 64, the word goes out whole. Example: with 5 bits held and a
        // 62-bit value, the low 59 bits of the value complete the word, the top 3 become the new
        // fill, and fillBits becomes 3.
        if (stream.fillBits + bits >= 64) {
            std::byte word[8];
            storeLittle(word, stream.fill, 8);
            stream.pending.insert(stream.pending.end(), word, word + 8);
            // Shifting by 64 is undefined, so with no bits held before, the new fill is simply 0.
            stream.fill = stream.fillBits == 0 ? 0 : value >> (64 - stream.fillBits);
            stream.fillBits = stream.fillBits + bits - 64;
            return;
        }
        stream.fillBits += bits;
        while (stream.fillBits >= 8) {
            stream.pending.push_back(static_cast<std::byte>(stream.fill & 0xFF));
            stream.fill >>= 8;
            stream.fillBits -= 8;
        }
    }

    // Encodes count records, starting at index first of the stream's buffer, into pending. Doubles
    // go in as their bytes in memory order, and single-precision fields are narrowed to float
    // first. Integers go in as value minus the field's minimum, either in whole bytes or
    // bit-packed.
    void encode(Stream& stream, std::size_t first, std::size_t count) {
        const Node& node = *stream.node;
        std::visit(
            [&](auto span) {
                using T = typename decltype(span)::value_type;
                const T* in = span.data() + first;
                if constexpr (std::is_same_v<T, double>) {
                    if (node.singlePrecision) {
                        for (std::size_t i = 0; i < count; ++i) {
                            const auto single = static_cast<float>(in[i]);
                            const auto* bytes = reinterpret_cast<const std::byte*>(&single);
                            stream.pending.insert(stream.pending.end(), bytes, bytes + 4);
                        }
                    } else {
                        const auto* bytes = reinterpret_cast<const std::byte*>(in);
                        stream.pending.insert(stream.pending.end(), bytes, bytes + 8 * count);
                    }
                } else if (stream.bits % 8 == 0 && stream.fillBits == 0) {
                    // Whole bytes a value (colours, most often): no bit carrying needed.
                    const std::size_t width = stream.bits / 8;
                    const std::size_t at = stream.pending.size();
                    stream.pending.resize(at + count * width);
                    std::byte* out = stream.pending.data() + at;
                    const auto minimum = static_cast<std::uint64_t>(node.minimum);
                    for (std::size_t i = 0; i < count; ++i) {
                        const auto value = static_cast<std::int64_t>(in[i]);
                        if (value < node.minimum || value > node.maximum)
                            throw Error(std::string(kNotRepresentable), "fileName=" + file_.fileName() + " field=" +
                                                                            node.name + " value=" + std::to_string(value));
                        // The subtraction is done unsigned so that a negative minimum works: with
                        // minimum -128, the value -1 gives 127.
                        const std::uint64_t packed = static_cast<std::uint64_t>(value) - minimum;
                        if (width == 1)
                            out[i] = static_cast<std::byte>(packed);
                        else
                            storeLittle(out + i * width, packed, static_cast<unsigned>(width));
                    }
                } else {
                    for (std::size_t i = 0; i < count; ++i) {
                        const auto value = static_cast<std::int64_t>(in[i]);
                        if (value < node.minimum || value > node.maximum)
                            throw Error(std::string(kNotRepresentable), "fileName=" + file_.fileName() + " field=" +
                                                                            node.name + " value=" + std::to_string(value));
                        // A field of 0 bits writes nothing, though its values are still
                        // range-checked.
                        if (stream.bits != 0)
                            putBits(stream, static_cast<std::uint64_t>(value) - static_cast<std::uint64_t>(node.minimum));
                    }
                }
            },
            stream.buffer);
    }

    // The section's one index packet, with one entry: the first data packet.
    void appendIndexPacket(std::uint64_t firstPacket) {
        // The index packet starts where the writer stands, and indexPacket_ keeps that logical
        // offset for the section header.
        indexPacket_ = file_.position();
        std::byte index[kIndexPacketLength] = {};
        storeLittle(index + 2, kIndexPacketLength - 1, 2);
        storeLittle(index + 4, 1, 2);
        storeLittle(index + 24, physicalOffset(firstPacket), 8);
        file_.append(index);
    }

    // Layout: byte 0 is 1, length minus 1 sits at byte 2 and the stream count at byte 4, then each
    // stream's byte count in 2 bytes, then the streams' bytes in order, zero-padded to a multiple
    // of 4. Example: two streams of 10 and 7 bytes give 6 + 4 + 17 = 27, padded to 28 and stored
    // as 27.
    void writeDataPacket() {
        std::size_t length = 6 + 2 * streams_.size();
        for (const Stream& stream : streams_)
            length += stream.pending.size();
        const std::size_t padded = (length + 3) / 4 * 4;
        packet_.assign(padded, std::byte{0});
        packet_[0] = std::byte{1};
        storeLittle(packet_.data() + 2, padded - 1, 2);
        storeLittle(packet_.data() + 4, streams_.size(), 2);
        std::size_t at = 6 + 2 * streams_.size();
        for (std::size_t i = 0; i < streams_.size(); ++i) {
            Stream& stream = streams_[i];
            storeLittle(packet_.data() + 6 + 2 * i, stream.pending.size(), 2);
            std::memcpy(packet_.data() + at, stream.pending.data(), stream.pending.size());
            at += stream.pending.size();
            stream.pending.clear();
        }
        // firstPacket_ of 0 means no data packet yet: logical 0 always holds the file header, so
        // no packet can sit there.
        if (firstPacket_ == 0) {
            // Put first, the index packet goes in with the first data packet, which it names, so
            // that a section without records has none.
            if (indexFirst_)
                appendIndexPacket(file_.position() + kIndexPacketLength);
            firstPacket_ = file_.position();
        }
        file_.append(packet_);
        pendingRecords_ = 0;
    }

    Writer::Impl& file_;
    Node& node_;
    std::vector<Stream> streams_;
    std::vector<std::byte> packet_;
    std::size_t recordsPerPacket_ = 0;
    std::size_t pendingRecords_ = 0;
    std::uint64_t records_ = 0;
    std::uint64_t sectionStart_ = 0;
    // Logical offset of the first data packet, or 0 until one is written.
    std::uint64_t firstPacket_ = 0;
    std::uint64_t indexPacket_ = 0;
    // True for IndexPlacement::First: the index packet then goes before the first data packet
    // instead of after the last.
    bool indexFirst_ = false;
    bool closed_ = false;
};

Writer::Writer(const std::filesystem::path& path) : impl_(std::make_unique<Impl>(path)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer::~Writer() = default;

Node& Writer::root() noexcept {
    return impl_->root();
}

// The section writer keeps a reference to this writer's state, so it must not outlive the Writer.
CompressedVectorWriter Writer::write(Node& compressedVector, std::vector<Buffer> buffers, IndexPlacement index) {
    return CompressedVectorWriter(
        std::make_unique<CompressedVectorWriter::Impl>(*impl_, compressedVector, std::move(buffers), index));
}

void Writer::close() {
    impl_->close();
}

CompressedVectorWriter::CompressedVectorWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompressedVectorWriter::CompressedVectorWriter(CompressedVectorWriter&&) noexcept = default;
CompressedVectorWriter::~CompressedVectorWriter() = default;

void CompressedVectorWriter::write(std::size_t count) {
    impl_->write(count);
}

void CompressedVectorWriter::close() {
    impl_->close();
}

} // namespace e57
