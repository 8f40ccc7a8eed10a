// Reading a compressed vector: its binary section holds data packets (and index or empty packets,
// which are skipped), each carrying a piece of every field's bytestream. A field's bytestream is
// one continuous little-endian bit sequence across packets: integers packed in just the bits
// their declared range needs (none for a constant), floats as 4 or 8 bytes.
#include "e57/detail/reader_impl.h"
#include "e57/detail/xml_tree.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace e57 {

// The decoders memcpy 8-byte words and floats straight out of the stream, which reads them as
// little-endian only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "the bytestream decoders load little-endian words");

namespace {

// decode loads 8 bytes at a value's first byte and, when a value straddles them, one byte more, so
// up to 9 bytes past the last data byte are touched; 16 zero bytes keep those loads inside the
// vector and add only zero bits.
constexpr std::size_t kSlack = 16; // zero bytes after a stream's data, so word loads stay inside

// All the terminal fields of a prototype, in the order of their bytestreams.
void collectFields(const Node& node, const std::string& prefix, std::vector<std::pair<std::string, const Node*>>& out) {
    // Depth first, in child order; nested names are joined with "/", e.g. "colors/red", the form
    // Buffer::field is matched against.
    for (const auto& child : node.children) {
        const std::string name = prefix.empty() ? child->name : prefix + "/" + child->name;
        if (child->type == NodeType::Structure)
            collectFields(*child, name, out);
        else
            out.emplace_back(name, child.get());
    }
}

std::size_t bufferSize(const BufferSpan& buffer) noexcept {
    // Element count of whichever span type the buffer holds.
    return std::visit([](const auto& span) { return span.size(); }, buffer);
}

} // namespace

void CompressedVectorReader::Impl::fail(std::string_view code, const std::string& what) const {
    // Every failure carries the file name and the compressed vector's name along with the detail.
    throw Error(std::string(code), "fileName=" + pages_.fileName() + " compressedVector=" + fieldPath_ + " " + what);
}

CompressedVectorReader::Impl::Impl(detail::PageReader& pages, const Node& compressedVector, std::vector<Buffer> buffers)
    : pages_(pages), fieldPath_(compressedVector.name) {
    if (compressedVector.type != NodeType::CompressedVector)
        fail(kBadApiUse, "is not a compressed vector");
    const Node* prototype = compressedVector.child("prototype");
    if (!prototype || prototype->type != NodeType::Structure)
        fail(kBadElement, "has no prototype structure");
    std::vector<std::pair<std::string, const Node*>> fields;
    collectFields(*prototype, "", fields);
    // Every terminal field counts, with or without a buffer, because each data packet carries one
    // bytestream per field.
    streamCount_ = fields.size();

    // What every record costs at least, to refuse record counts the section cannot hold.
    std::uint64_t bitsPerRecord = 0;
    for (const auto& [name, node] : fields) {
        // Strings are costed at one byte and constant integers at nothing, so the sum is only a
        // lower bound on a record's size.
        if (node->type == NodeType::Integer || node->type == NodeType::ScaledInteger)
            bitsPerRecord += detail::bitsForRange(*node);
        else if (node->type == NodeType::Float)
            bitsPerRecord += node->singlePrecision ? 32 : 64;
        else if (node->type == NodeType::String)
            bitsPerRecord += 8;
        else
            fail(kBadElement, "field " + name + " has a type a prototype cannot hold");
    }

    if (buffers.empty())
        fail(kBadApiUse, "no buffer given");
    // capacity_ ends as the smallest buffer's size: each read fills at most that many records in
    // every buffer.
    capacity_ = bufferSize(buffers.front().data);
    for (Buffer& buffer : buffers) {
        // Fields are matched by full slash path; a field without a buffer gets no Stream, so its
        // bytestream is skipped when packets are loaded.
        const auto field = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == buffer.field; });
        if (field == fields.end())
            fail(kUnsupportedPrototype, "field " + buffer.field + " is not in the prototype");
        const Node& node = *field->second;
        if (node.type == NodeType::String)
            fail(kUnsupportedPrototype, "field " + buffer.field + " is a string");
        Stream stream;
        stream.index = static_cast<std::size_t>(field - fields.begin());
        stream.node = &node;
        // bitsForRange gives the width an integer's declared range needs, 0 for a constant field.
        stream.bits = node.type == NodeType::Float ? (node.singlePrecision ? 32u : 64u) : detail::bitsForRange(node);
        stream.buffer = buffer.data;
        // Starts as the zero slack alone, so word loads have zero bytes past the end even before
        // any packet arrives.
        stream.bytes.resize(kSlack);
        capacity_ = std::min(capacity_, bufferSize(buffer.data));
        streams_.push_back(std::move(stream));
    }
    if (capacity_ == 0)
        fail(kBadApiUse, "a buffer has no room");

    remaining_ = compressedVector.recordCount;
    // With no records the section is never opened, and read returns 0 at once.
    if (remaining_ == 0)
        return;
    const std::uint64_t physical = compressedVector.fileOffset;
    const std::uint64_t start = logicalOffset(physical);
    std::byte header[32];
    // The offset must lie in a page's data area, and the 32-byte section header must fit within
    // the logical length.
    if (physical % kPageSize >= kPageData || start > pages_.logicalLength() || pages_.logicalLength() - start < 32)
        fail(kBadSection, "fileOffset=" + std::to_string(physical) + " lies outside the file");
    pages_.read(start, header);
    const std::uint64_t length = loadLittle(header + 8, 8);
    const std::uint64_t data = loadLittle(header + 16, 8);
    // Byte 0 must be 1, the compressed vector section id, and the declared length must cover the
    // header and end within the file.
    if (std::to_integer<int>(header[0]) != 1 || length < 32 || length > pages_.logicalLength() - start)
        fail(kBadSection, "fileOffset=" + std::to_string(physical) + " is not a compressed vector section that fits the file");
    sectionEnd_ = start + length;
    position_ = logicalOffset(data);
    // The first data packet must start after the header and before the section's end.
    if (data % kPageSize >= kPageData || position_ < start + 32 || position_ >= sectionEnd_)
        fail(kBadSection, "dataPhysicalOffset=" + std::to_string(data) + " lies outside its section");
    const std::uint64_t sectionBits = length * 8;
    // Dividing instead of multiplying avoids overflow, and the max keeps an all-constant prototype
    // from dividing by zero; e.g. a 1000-byte section at 80 bits per record allows at most 100
    // records.
    if (remaining_ > sectionBits / std::max<std::uint64_t>(bitsPerRecord, 1))
        fail(kBadSection, "recordCount=" + std::to_string(remaining_) + " does not fit the section's " +
                              std::to_string(length) + " bytes");
    // A packet's length field is 16 bits plus one, so no packet exceeds 65536 bytes.
    packet_.resize(65536);
}

std::uint64_t CompressedVectorReader::Impl::available(const Stream& stream) const noexcept {
    // A constant stream has no bits to run out of, so every remaining record is available.
    if (stream.bits == 0)
        return remaining_;
    // e.g. 10 bytes held, 20 bits read, 12 bits per value: (80 - 20) / 12 = 5 whole values left.
    return (stream.size * 8 - stream.bitPosition) / stream.bits;
}

bool CompressedVectorReader::Impl::nextDataPacket() {
    // Fewer than 4 bytes cannot hold a packet header, so the section counts as exhausted and false
    // is returned.
    while (sectionEnd_ - position_ >= 4) {
        std::byte header[4];
        pages_.read(position_, header);
        const int type = std::to_integer<int>(header[0]);
        // The stored length is one less than the packet's byte count.
        const std::uint64_t length = loadLittle(header + 2, 2) + 1;
        if (length > sectionEnd_ - position_)
            fail(kBadPacket, "packet at logical offset " + std::to_string(position_) + " runs past its section");
        if (type == 0 || type == 2) { // index or empty packet
            position_ += length;
            continue;
        }
        if (type != 1)
            fail(kBadPacket, "packet at logical offset " + std::to_string(position_) + " has the unknown type " +
                                 std::to_string(type));
        const std::span<std::byte> packet(packet_.data(), static_cast<std::size_t>(length));
        pages_.read(position_, packet);
        const std::size_t count = static_cast<std::size_t>(loadLittle(packet.data() + 4, 2));
        std::size_t at = 6 + 2 * count;
        // The length table must fit in the packet and list exactly one bytestream per prototype
        // field.
        if (count != streamCount_ || at > packet.size())
            fail(kBadPacket, "data packet at logical offset " + std::to_string(position_) + " has " +
                                 std::to_string(count) + " bytestreams for " + std::to_string(streamCount_) + " fields");
        std::size_t streamStart = at;
        starts_.clear();
        for (std::size_t i = 0; i < count; ++i) {
            starts_.push_back(streamStart);
            // Stream starts are running sums of the lengths, in field order.
            streamStart += static_cast<std::size_t>(loadLittle(packet.data() + 6 + 2 * i, 2));
        }
        if (streamStart > packet.size())
            fail(kBadPacket, "data packet at logical offset " + std::to_string(position_) +
                                 " has bytestreams longer than the packet");
        for (Stream& stream : streams_) {
            const std::size_t from = starts_[stream.index];
            // The last stream ends where the summed lengths end.
            const std::size_t n = (stream.index + 1 < count ? starts_[stream.index + 1] : streamStart) - from;
            const std::size_t consumed = static_cast<std::size_t>(stream.bitPosition / 8);
            // Whole bytes already decoded are dropped while a partly read byte is kept; e.g.
            // bitPosition 21 drops 2 bytes and becomes 5.
            std::memmove(stream.bytes.data(), stream.bytes.data() + consumed, stream.size - consumed);
            stream.size -= consumed;
            stream.bitPosition -= consumed * 8;
            if (stream.bytes.size() < stream.size + n + kSlack)
                stream.bytes.resize(stream.size + n + kSlack);
            std::memcpy(stream.bytes.data() + stream.size, packet.data() + from, n);
            stream.size += n;
            // The slack after the new end is zeroed again, since the move left stale bytes there.
            std::memset(stream.bytes.data() + stream.size, 0, kSlack);
        }
        position_ += length;
        // Every buffered stream has now received its piece of this packet, not just the one whose
        // read asked for it.
        return true;
    }
    return false;
}

namespace {

template <typename T>
void storeInteger(T* out, std::int64_t value, const char* field, auto&& fail) {
    // A double target takes any integer without a range check.
    if constexpr (std::is_same_v<T, double>) {
        *out = static_cast<double>(value);
    } else {
        if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max())
            fail(field, value);
        *out = static_cast<T>(value);
    }
}

} // namespace

void CompressedVectorReader::Impl::decode(Stream& stream, std::size_t first, std::size_t count) {
    const Node& node = *stream.node;
    // The first parameter matches the field argument storeInteger passes; only the value goes into
    // the message.
    const auto notRepresentable = [&](const char*, auto value) {
        fail(kNotRepresentable, "field " + node.name + " value=" + std::to_string(value));
    };
    if (node.type == NodeType::Float) {
        // Float widths are whole bytes, so a float stream's position is always byte-aligned here.
        const std::byte* bytes = stream.bytes.data() + stream.bitPosition / 8;
        stream.bitPosition += static_cast<std::uint64_t>(count) * stream.bits;
        std::visit(
            [&](auto span) {
                using T = typename decltype(span)::value_type;
                T* out = span.data() + first;
                if constexpr (std::is_same_v<T, double>) {
                    // Doubles into a double buffer need no conversion and are copied as one block.
                    if (!node.singlePrecision) {
                        std::memcpy(out, bytes, count * 8);
                        return;
                    }
                }
                for (std::size_t i = 0; i < count; ++i) {
                    double value;
                    if (node.singlePrecision) {
                        float single;
                        std::memcpy(&single, bytes + 4 * i, 4);
                        value = single;
                    } else {
                        std::memcpy(&value, bytes + 8 * i, 8);
                    }
                    if constexpr (std::is_same_v<T, double>) {
                        out[i] = value;
                    } else {
                        // Written so that NaN fails the check as well, since every comparison with
                        // it is false.
                        if (!(value >= static_cast<double>(std::numeric_limits<T>::min()) &&
                              value <= static_cast<double>(std::numeric_limits<T>::max())))
                            notRepresentable(nullptr, value);
                        out[i] = static_cast<T>(value);
                    }
                }
            },
            stream.buffer);
        return;
    }

    // Integer and ScaledInteger: minimum + the packed offset from it.
    const unsigned bits = stream.bits;
    // Shifting by 64 would be undefined, so the full-width mask is written out.
    const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    const auto minimum = static_cast<std::uint64_t>(node.minimum);
    const std::uint64_t span = static_cast<std::uint64_t>(node.maximum) - minimum;
    const bool scaled = node.type == NodeType::ScaledInteger;
    const std::byte* base = stream.bytes.data();
    std::uint64_t position = stream.bitPosition;
    std::visit(
        [&](auto out) {
            using T = typename decltype(out)::value_type;
            T* dest = out.data() + first;
            for (std::size_t i = 0; i < count; ++i) {
                std::uint64_t packed = 0;
                if (bits != 0) {
                    const std::size_t byte = static_cast<std::size_t>(position >> 3);
                    const unsigned shift = static_cast<unsigned>(position & 7);
                    std::uint64_t word;
                    std::memcpy(&word, base + byte, 8);
                    packed = word >> shift;
                    // A value starting at a bit shift can run past the 8 loaded bytes and take its
                    // top bits from the ninth; e.g. shift 5 with 62 bits needs 67 bits, 3 of them
                    // from base[byte + 8].
                    if (shift + bits > 64)
                        packed |= std::to_integer<std::uint64_t>(base[byte + 8]) << (64 - shift);
                    packed &= mask;
                    position += bits;
                    // A packed offset above maximum - minimum would decode outside the declared
                    // range.
                    if (packed > span)
                        fail(kBadPacket, "field " + node.name + " holds a value outside its declared range");
                }
                // For a constant field packed stays 0, so every record gets the minimum.
                const auto raw = static_cast<std::int64_t>(minimum + packed);
                if constexpr (std::is_same_v<T, double>) {
                    // Scaled integers become raw * scale + offset only in a double buffer; integer
                    // buffers get the raw value.
                    dest[i] = scaled ? static_cast<double>(raw) * node.scale + node.offset : static_cast<double>(raw);
                } else {
                    storeInteger(dest + i, raw, nullptr, notRepresentable);
                }
            }
        },
        stream.buffer);
    stream.bitPosition = position;
}

std::size_t CompressedVectorReader::Impl::read() {
    if (remaining_ == 0)
        return 0;
    // Each call fills the first n slots of every buffer, n being the smaller of capacity_ and the
    // records left.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, remaining_));
    for (Stream& stream : streams_) {
        std::size_t produced = 0;
        while (true) {
            // Takes what the loaded packets still hold, up to the need, and pulls in the next
            // packet only when this stream runs dry.
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(available(stream), n - produced));
            decode(stream, produced, take);
            produced += take;
            if (produced == n)
                break;
            if (!nextDataPacket())
                fail(kBadPacket, "the data packets end before recordCount records");
        }
    }
    // Once every record is read, later calls return 0.
    remaining_ -= n;
    return n;
}

CompressedVectorReader::CompressedVectorReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompressedVectorReader::CompressedVectorReader(CompressedVectorReader&&) noexcept = default;
CompressedVectorReader& CompressedVectorReader::operator=(CompressedVectorReader&&) noexcept = default;
// Defined here, where Impl is a complete type, as the unique_ptr's deleter needs.
CompressedVectorReader::~CompressedVectorReader() = default;

std::size_t CompressedVectorReader::read() {
    return impl_->read();
}

} // namespace e57
