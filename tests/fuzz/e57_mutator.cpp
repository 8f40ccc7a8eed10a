/*
 * Mutates an E57 file held as its logical bytes, with the page checksums left out, so that each
 * change lands on a structure the reader parses. readE57Layout finds the 48-byte header, the XML
 * section and, through the XML's fileOffset attributes, each binary section and its packets.
 * E57Mutation re-reads that layout before each of its one to three moves, then changes a header
 * field, the XML text or one of its numbers, a section header field, a packet field, a
 * bytestream's bytes, or whole packets; runOnPackets does the packet moves on a run of packets
 * that has no section header. Every change of size goes through replaceRange, which shifts the
 * length fields named by the caller, the binary offsets, the XML's fileOffset values and a
 * matching physical length by the same amount. pagedFile and logicalBytes convert between this
 * form and checksummed pages.
 */
#include "e57_mutator.h"

#include <e57/e57.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace fuzzing {

namespace {

// Caps how many packets readPackets returns for one range, bounding the work on inputs made of
// many tiny packets.
constexpr std::size_t kMaxPackets = 4096;
// A binary section header's size; its length sits at +8, its data offset at +16 and its index
// offset at +24.
constexpr std::uint64_t kSectionHeader = 32;
// Prefix searched for in the XML text; the digits begin right after its quote.
constexpr std::string_view kFileOffset = "fileOffset=\"";

// The file header's fields.
constexpr std::uint64_t kPhysicalLength = 16;
// Both fields are 8 bytes; the offset is physical and goes through logicalTarget, while the length
// is used directly as a count of logical bytes.
constexpr std::uint64_t kXmlOffset = 24;
constexpr std::uint64_t kXmlLength = 32;

// Rounds up, so a partial page counts as a whole one: 1021 logical bytes need 2 pages.
std::uint64_t pagesFor(std::uint64_t logical) {
    return (logical + e57::kPageData - 1) / e57::kPageData;
}

// A read that would pass the end yields 0 instead, so truncated inputs parse without separate
// bounds checks.
std::uint64_t load(std::span<const std::uint8_t> bytes, std::uint64_t at, unsigned width) {
    return at + width <= bytes.size() ? loadLittle(bytes.data() + at, width) : 0;
}

// A write that would not fit is dropped without notice.
void store(std::vector<std::uint8_t>& bytes, std::uint64_t at, std::uint64_t value, unsigned width) {
    if (at + width <= bytes.size())
        storeLittle(bytes.data() + at, value, width);
}

// The logical offset a physical one names, if it names a data byte at all.
std::optional<std::uint64_t> logicalTarget(std::uint64_t physical) {
    // The last four bytes of each page hold its checksum and have no logical position: physical
    // 1024 is logical 1020, while physical 1022 gives nothing.
    if (physical % e57::kPageSize >= e57::kPageData)
        return std::nullopt;
    return e57::logicalOffset(physical);
}

// No bounds check: the caller must keep from + length within the bytes, as readE57Layout and
// moveXmlOffsets do before calling.
std::string_view textAt(std::span<const std::uint8_t> bytes, std::uint64_t from, std::uint64_t length) {
    return {reinterpret_cast<const char*>(bytes.data() + from), static_cast<std::size_t>(length)};
}

// The values of the fileOffset attributes of the XML section: where each lies and what it says.
struct OffsetAttribute {
    // at is the logical position of the first digit, length the count of digits, and value the
    // number they spell.
    std::uint64_t at = 0; // of the digits, in the logical bytes
    std::uint64_t length = 0;
    std::uint64_t value = 0;
};

std::vector<OffsetAttribute> offsetAttributes(std::span<const std::uint8_t> bytes, const E57Layout& layout) {
    std::vector<OffsetAttribute> found;
    if (!layout.xml)
        return found;
    const std::string_view xml = textAt(bytes, layout.xmlStart, layout.xmlLength);
    // Searching again from at + 1 finds each attribute once, overlapping text included.
    for (std::size_t at = xml.find(kFileOffset); at != std::string_view::npos; at = xml.find(kFileOffset, at + 1)) {
        const std::size_t digits = at + kFileOffset.size();
        const std::size_t end = xml.find('"', digits);
        std::uint64_t value = 0;
        // With no closing quote no later attribute can close either, so the search ends.
        if (end == std::string_view::npos)
            break;
        const auto result = std::from_chars(xml.data() + digits, xml.data() + end, value);
        // Only values made wholly of decimal digits that fit 64 bits are kept; an empty value, a
        // sign, "12a" or an overflow is skipped.
        if (result.ec == std::errc() && result.ptr == xml.data() + end)
            found.push_back({layout.xmlStart + digits, end - digits, value});
    }
    return found;
}

std::optional<E57Section> readSection(std::span<const std::uint8_t> bytes, std::uint64_t physical) {
    const std::optional<std::uint64_t> start = logicalTarget(physical);
    // An offset into a checksum, a header that would overrun the input, or a first byte other than
    // section id 1 means no binary section here.
    if (!start || *start + kSectionHeader > bytes.size() || bytes[*start] != 1)
        return std::nullopt;
    E57Section section;
    section.start = *start;
    // The declared length is clamped to the input, and the data offset is used only when it names
    // a byte inside the section past its header; otherwise packets are read from just past the
    // header.
    const std::uint64_t length = std::min<std::uint64_t>(load(bytes, *start + 8, 8), bytes.size());
    section.packetsEnd = std::min<std::uint64_t>(bytes.size(), *start + length);
    const std::optional<std::uint64_t> data = logicalTarget(load(bytes, *start + 16, 8));
    const bool dataInside = data && *data >= *start + kSectionHeader && *data < section.packetsEnd;
    section.packetsFrom = dataInside ? *data : *start + kSectionHeader;
    section.packets = readPackets(bytes, section.packetsFrom, section.packetsEnd);
    return section;
}

// The XML section names sections by their physical offsets; those behind a changed range move.
void moveXmlOffsets(std::vector<std::uint8_t>& bytes, const E57Layout& layout, std::uint64_t behind,
                    std::int64_t delta, std::uint64_t xmlStart, std::size_t maxSize) {
    // Called after the bytes changed; xmlStart is where the XML now begins, and the attributes are
    // found at that shifted place.
    E57Layout moved = layout;
    moved.xmlStart = xmlStart;
    if (xmlStart + moved.xmlLength > bytes.size())
        return;
    const std::vector<OffsetAttribute> attributes = offsetAttributes(bytes, moved);
    std::string xml(textAt(bytes, xmlStart, moved.xmlLength));
    // From the last, so that earlier attributes keep their place in the text.
    for (auto it = attributes.rbegin(); it != attributes.rend(); ++it) {
        // Only attributes naming a section at or past the end of the changed range move; those in
        // front keep their value.
        const std::optional<std::uint64_t> target = logicalTarget(it->value);
        if (!target || *target < behind)
            continue;
        // A target at logical 2040 with a delta of 4 moves to logical 2044, written as physical
        // 2052 since two pages' checksums lie in front.
        const std::string value = std::to_string(e57::physicalOffset(*target + static_cast<std::uint64_t>(delta)));
        xml.replace(static_cast<std::size_t>(it->at - xmlStart), static_cast<std::size_t>(it->length), value);
    }
    // New values may have more digits than the old; if the grown text would break maxSize, the
    // offsets are left as they were.
    if (bytes.size() + xml.size() - moved.xmlLength > maxSize)
        return;
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(xmlStart);
    bytes.erase(first, first + static_cast<std::ptrdiff_t>(moved.xmlLength));
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(xmlStart), xml.begin(), xml.end());
    // The XML length field follows the text, e.g. "999" rewritten as "1003" adds one byte.
    store(bytes, kXmlLength, xml.size(), 8);
}

// Works on bytes and random owned by the caller, which must outlive it; layout_ describes bytes_
// only until the next change.
class E57Mutation {
public:
    E57Mutation(std::vector<std::uint8_t>& bytes, std::size_t maxSize, Random& random)
        : bytes_(bytes), maxSize_(maxSize), random_(random) {}

    void run() {
        // One to three moves.
        const std::uint64_t moves = 1 + random_.below(3);
        for (std::uint64_t i = 0; i < moves; ++i) {
            // An earlier move may have shifted or broken every offset, so the layout is read
            // afresh each time.
            layout_ = readE57Layout(bytes_);
            move();
        }
    }

    void runOnPackets(std::uint64_t from) {
        const std::uint64_t moves = 1 + random_.below(3);
        for (std::uint64_t i = 0; i < moves; ++i) {
            layout_ = E57Layout{};
            E57Section stream;
            // With no header, sectionLengths names no length field, and the empty layout leaves
            // replaceRange no offsets or XML to adjust.
            stream.hasHeader = false;
            stream.start = stream.packetsFrom = from;
            stream.packetsEnd = bytes_.size();
            stream.packets = readPackets(bytes_, from, bytes_.size());
            layout_.sections.push_back(std::move(stream));
            packetMove(layout_.sections.front());
        }
    }

private:
    void move() {
        // Of twelve outcomes, one each goes to raw bytes, a header field, the XML text and a
        // section field, two to an XML number, and the remaining six to a packet move when any
        // section was found.
        switch (random_.below(12)) {
        case 0: mutateRange(bytes_, 0, bytes_.size(), room()); break;
        case 1: setHeaderField(); break;
        case 2: mutateXml(); break;
        case 3:
        case 4: setXmlNumber(); break;
        case 5: setSectionField(); break;
        default:
            if (!layout_.sections.empty())
                packetMove(layout_.sections[static_cast<std::size_t>(random_.below(layout_.sections.size()))]);
            break;
        }
    }

    void packetMove(const E57Section& section) {
        // Stream bytes get two of four outcomes, a packet field and a splice one each.
        switch (random_.below(4)) {
        case 0: setPacketField(section); break;
        case 1:
        case 2: mutateStream(section); break;
        default: splicePackets(section); break;
        }
    }

    void setField(std::uint64_t at, unsigned width, std::uint64_t related) {
        // fieldValue gets the field's current value and the related value passed in, and store
        // writes back its result; fields past the end are neither read nor written.
        store(bytes_, at, fieldValue(random_, load(bytes_, at, width), related, width), width);
    }

    void setHeaderField() {
        // The 48-byte file header must be whole.
        if (bytes_.size() < 48)
            return;
        switch (random_.below(6)) {
        case 0: setField(8, 4, 1); break;  // major version
        case 1: setField(12, 4, 0); break; // minor version
        // The physical size the bytes would page into: 3000 logical bytes need 3 pages, so 3072.
        case 2: setField(kPhysicalLength, 8, pagesFor(bytes_.size()) * e57::kPageSize); break;
        // The XML's true physical offset, or the end of the bytes when there is no valid XML.
        case 3: setField(kXmlOffset, 8, e57::physicalOffset(layout_.xml ? layout_.xmlStart : bytes_.size())); break;
        // The XML's true length, or 0 when there is no valid XML.
        case 4: setField(kXmlLength, 8, layout_.xml ? bytes_.size() - layout_.xmlStart : 0); break;
        default: setField(40, 8, e57::kPageSize); break; // page size
        }
    }

    void mutateXml() {
        if (!layout_.xml)
            return;
        const auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(layout_.xmlStart);
        std::vector<std::uint8_t> xml(first, first + static_cast<std::ptrdiff_t>(layout_.xmlLength));
        // Growth is limited to 256 bytes and to the room left under maxSize.
        mutateRange(xml, 0, xml.size(), std::min<std::size_t>(room(), 256));
        // The XML length field grows or shrinks with the text.
        replace(layout_.xmlStart, layout_.xmlLength, xml, {{kXmlLength, 8, 0}});
    }

    // A number of the XML section: a record count, an offset, a declared range, a scale, a pose.
    void setXmlNumber() {
        if (!layout_.xml)
            return;
        const std::string_view xml = textAt(bytes_, layout_.xmlStart, layout_.xmlLength);
        std::vector<std::pair<std::size_t, std::size_t>> numbers;
        for (std::size_t at = 0; at < xml.size();) {
            const std::size_t first = xml.find_first_of("-0123456789", at);
            if (first == std::string_view::npos)
                break;
            // Extends the run over signs, decimal points and exponents, so "-1.5e3" is one number.
            const std::size_t end = xml.find_first_not_of("+-.0123456789eE", first);
            const std::size_t last = end == std::string_view::npos ? xml.size() : end;
            // Only whole attribute values and element texts, not digits inside names.
            const char before = first > 0 ? xml[first - 1] : ' ';
            const char after = last < xml.size() ? xml[last] : ' ';
            // The 3 of "data3D" sits between letters and is skipped; only values wrapped in quotes
            // or lying between a tag's end and the next tag count.
            if ((before == '"' && after == '"') || (before == '>' && after == '<'))
                numbers.emplace_back(first, last - first);
            // The run holds at least one character, so the scan always advances.
            at = last;
        }
        if (numbers.empty())
            return;
        const auto [at, length] = numbers[static_cast<std::size_t>(random_.below(numbers.size()))];
        const std::string text = numberText(xml.substr(at, length));
        replace(layout_.xmlStart + at, length, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                {{kXmlLength, 8, 0}});
    }

    std::string numberText(std::string_view number) {
        std::int64_t integer = 0;
        const auto result = std::from_chars(number.data(), number.data() + number.size(), integer);
        if (result.ec == std::errc() && result.ptr == number.data() + number.size()) {
            // A negative value wraps, so -1 reaches fieldValue as 2^64 - 1 and may be printed back
            // either signed or unsigned.
            const auto current = static_cast<std::uint64_t>(integer);
            const std::uint64_t value = fieldValue(random_, current, current, 8);
            return random_.oneIn(2) ? std::to_string(value) : std::to_string(static_cast<std::int64_t>(value));
        }
        static constexpr std::string_view kReals[] = {"0",     "-0",     "1",       "-1",        "0.5",  "1e-300",
                                                      "1e308", "-1e308", "inf",     "nan",       "1e400", "4.9e-324",
                                                      "2",     "0.001",  "1e-6",    "0.70710678"};
        // A real, or an integer too large to parse, is either negated, giving "--5" when it
        // already had a sign, or swapped for one of the fixed edge values.
        if (random_.oneIn(4)) {
            std::string negated(1, '-');
            return negated.append(number);
        }
        return std::string(kReals[random_.below(std::size(kReals))]);
    }

    void setSectionField() {
        // Only sections that have a header have fields to change.
        std::vector<const E57Section*> headed;
        for (const E57Section& section : layout_.sections)
            if (section.hasHeader)
                headed.push_back(&section);
        if (headed.empty())
            return;
        const E57Section& section = *headed[static_cast<std::size_t>(random_.below(headed.size()))];
        switch (random_.below(4)) {
        // The section id, drawn from 0 to 3, so it stays 1 in some cases.
        case 0: store(bytes_, section.start, random_.below(4), 1); break;
        // Related values are the length actually found, the offset just past the header, and the
        // start of the last packet read.
        case 1: setField(section.start + 8, 8, section.packetsEnd - section.start); break;
        case 2: setField(section.start + 16, 8, e57::physicalOffset(section.start + kSectionHeader)); break;
        default: {
            const std::uint64_t last = section.packets.empty() ? section.packetsFrom : section.packets.back().start;
            setField(section.start + 24, 8, e57::physicalOffset(last));
            break;
        }
        }
    }

    const E57Packet* pickPacket(const E57Section& section, bool dataOnly) {
        std::vector<const E57Packet*> packets;
        for (const E57Packet& packet : section.packets)
            if (!dataOnly || !packet.streamLengths.empty())
                packets.push_back(&packet);
        // Each candidate is equally likely; nullptr when the section has none.
        return packets.empty() ? nullptr : packets[static_cast<std::size_t>(random_.below(packets.size()))];
    }

    void setPacketField(const E57Section& section) {
        const E57Packet* packet = pickPacket(section, false);
        if (!packet)
            return;
        const std::uint64_t streams = packet->streamLengths.size();
        // A packet without bytestreams has three choices, its type, length and stream count; one
        // with streams adds two more, both rewriting a stream length.
        switch (random_.below(streams > 0 ? 5 : 3)) {
        // The type is most often 0 to 3 and once in four times any byte.
        case 0: store(bytes_, packet->start, random_.oneIn(4) ? random_.below(256) : random_.below(4), 1); break;
        // The field holds the packet length minus one, so the related value is the bytes left to
        // the section's end, minus one.
        case 1: setField(packet->start + 2, 2, section.packetsEnd - packet->start - 1); break;
        case 2: setField(packet->start + 4, 2, streams); break;
        default: {
            const std::uint64_t stream = random_.below(streams);
            const std::uint64_t other = packet->streamLengths[static_cast<std::size_t>(random_.below(streams))];
            // A stream length set either to another stream's length, possibly its own, or to the
            // whole packet's length.
            setField(packet->start + 6 + 2 * stream, 2, random_.oneIn(2) ? other : packet->length);
            break;
        }
        }
    }

    // Bytes of one bytestream changed, its packet and section growing or shrinking with it.
    void mutateStream(const E57Section& section) {
        const E57Packet* packet = pickPacket(section, true);
        if (!packet)
            return;
        const std::size_t stream = static_cast<std::size_t>(random_.below(packet->streamLengths.size()));
        const std::uint64_t streamStart = packet->streamStarts[stream];
        const std::uint64_t streamLength = packet->streamLengths[stream];
        // An empty stream gives a zero-length range at its start, so the change is a pure
        // insertion.
        const std::uint64_t from = streamLength > 0 ? streamStart + random_.below(streamLength) : streamStart;
        const std::uint64_t length = random_.oneIn(4) ? streamStart + streamLength - from
                                                      : std::min<std::uint64_t>(streamStart + streamLength - from,
                                                                                1 + random_.below(16));
        std::vector<std::uint8_t> piece(bytes_.begin() + static_cast<std::ptrdiff_t>(from),
                                        bytes_.begin() + static_cast<std::ptrdiff_t>(from + length));
        mutateRange(piece, 0, piece.size(), std::min<std::size_t>(room(), 32));
        std::vector<E57Length> lengths = sectionLengths(section);
        // Bias 1 because the packet length field holds length minus one; replaceRange refuses a
        // change that would take the packet past 65536 bytes.
        lengths.push_back({packet->start + 2, 2, 1});
        lengths.push_back({packet->start + 6 + 2 * stream, 2, 0});
        replace(from, length, piece, lengths);
    }

    // Whole packets repeated or dropped, or empty and index packets put between them.
    void splicePackets(const E57Section& section) {
        const E57Packet* packet = pickPacket(section, false);
        const std::vector<E57Length> lengths = sectionLengths(section);
        // Insertions go at the picked packet or, with none, at the section's first packet
        // position.
        const std::uint64_t at = packet ? packet->start : section.packetsFrom;
        switch (random_.below(4)) {
        case 0:
            if (packet) {
                const auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(packet->start);
                const std::vector<std::uint8_t> copy(first, first + static_cast<std::ptrdiff_t>(packet->length));
                // The copy goes right after the original.
                replace(packet->start + packet->length, 0, copy, lengths);
            }
            break;
        case 1:
            if (packet)
                replace(packet->start, packet->length, {}, lengths);
            break;
        case 2: {
            // An empty packet of type 2 whose length field 3 makes it 4 bytes long.
            const std::uint8_t empty[] = {2, 0, 3, 0};
            replace(at, 0, empty, lengths);
            break;
        }
        default: {
            // A 16-byte index-type packet, its length field 15, the rest left zero.
            std::uint8_t index[16] = {0, 0, 15, 0};
            replace(at, 0, index, lengths);
            break;
        }
        }
    }

    std::vector<E57Length> sectionLengths(const E57Section& section) const {
        // A headerless run has no section length to keep in step.
        if (!section.hasHeader)
            return {};
        return {{section.start + 8, 8, 0}};
    }

    void replace(std::uint64_t at, std::uint64_t length, std::span<const std::uint8_t> replacement,
                 const std::vector<E57Length>& lengths) {
        // Each move calls this at most once, so the layout_ it passes still matches the bytes.
        replaceRange(bytes_, layout_, at, length, replacement, lengths, maxSize_);
    }

    // Bytes still allowed before maxSize; zero once it is reached.
    std::size_t room() const { return maxSize_ > bytes_.size() ? maxSize_ - bytes_.size() : 0; }

    std::vector<std::uint8_t>& bytes_;
    std::size_t maxSize_;
    Random& random_;
    E57Layout layout_;
};

} // namespace

std::vector<std::uint8_t> logicalBytes(std::span<const std::uint8_t> file) {
    std::vector<std::uint8_t> logical;
    // A trailing partial page is dropped: a 2100-byte file gives 2 pages and 2040 logical bytes.
    for (std::size_t at = 0; at + e57::kPageSize <= file.size(); at += e57::kPageSize)
        logical.insert(logical.end(), file.begin() + static_cast<std::ptrdiff_t>(at),
                       file.begin() + static_cast<std::ptrdiff_t>(at + e57::kPageData));
    return logical;
}

std::vector<std::uint8_t> pagedFile(std::span<const std::uint8_t> logical) {
    // The last page is zero-filled: 1500 logical bytes give 2048 bytes, the second page holding
    // 480 data bytes and 540 zeros; empty input gives an empty file.
    std::vector<std::uint8_t> file(pagesFor(logical.size()) * e57::kPageSize);
    for (std::uint64_t page = 0; page * e57::kPageData < logical.size(); ++page) {
        std::uint8_t* out = file.data() + page * e57::kPageSize;
        const std::uint64_t from = page * e57::kPageData;
        std::memcpy(out, logical.data() + from, std::min<std::uint64_t>(e57::kPageData, logical.size() - from));
        // The checksum covers the whole data part of the page, padding included, and is stored
        // most significant byte first.
        const std::uint32_t checksum = e57::crc32c(std::as_bytes(std::span<const std::uint8_t>(out, e57::kPageData)));
        for (unsigned i = 0; i < 4; ++i)
            out[e57::kPageData + i] = static_cast<std::uint8_t>(checksum >> (24 - 8 * i));
    }
    return file;
}

bool replaceRange(std::vector<std::uint8_t>& bytes, const E57Layout& layout, std::uint64_t at, std::uint64_t length,
                  std::span<const std::uint8_t> replacement, std::span<const E57Length> lengths, std::size_t maxSize) {
    const auto delta = static_cast<std::int64_t>(replacement.size()) - static_cast<std::int64_t>(length);
    // Refused without touching the bytes when the range runs past the end or the result would pass
    // maxSize.
    if (at + length > bytes.size() || bytes.size() + replacement.size() - length > maxSize)
        return false;
    std::vector<std::uint64_t> values;
    for (const E57Length& field : lengths) {
        // delta wraps as an unsigned value, so adding it subtracts for a shrinking range.
        const std::uint64_t value = load(bytes, field.at, field.width) + field.bias + static_cast<std::uint64_t>(delta);
        // Narrow fields are checked against their width: a packet length field of 0xFFFF, bias 1,
        // grown by 1 gives 65537, over 65535 after the bias, so the whole replacement is refused;
        // 8-byte fields may wrap.
        if (field.width < 8 && (value < field.bias || value - field.bias > widthMask(field.width)))
            return false;
        values.push_back(value - field.bias);
    }
    const std::uint64_t behind = at + length;
    // Positions at or past the range's end shift; with length 0 a position equal to at also
    // shifts, so inserted bytes go in front of it.
    const auto moved = [&](std::uint64_t position) {
        return position >= behind ? position + static_cast<std::uint64_t>(delta) : position;
    };
    // Offsets stored in binary: the XML section's, and each section's packets and index.
    std::vector<std::uint64_t> pointers;
    if (layout.header)
        pointers.push_back(kXmlOffset);
    for (const E57Section& section : layout.sections)
        if (section.hasHeader) {
            pointers.push_back(section.start + 16);
            pointers.push_back(section.start + 24);
        }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> movedPointers;
    for (const std::uint64_t pointer : pointers) {
        // A pointer lying inside the replaced bytes is overwritten by the replacement, so it is
        // not rewritten.
        if (pointer >= at && pointer < behind)
            continue;
        const std::optional<std::uint64_t> target = logicalTarget(load(bytes, pointer, 8));
        // Only targets at or past the range's end move; one inside the range keeps its old value.
        if (target && *target >= behind)
            movedPointers.emplace_back(moved(pointer),
                                       e57::physicalOffset(*target + static_cast<std::uint64_t>(delta)));
    }
    // Measured on the old size: the physical length is kept in step only when it matched before,
    // so a value made wrong on purpose stays wrong.
    const bool lengthMatched =
        layout.header && load(bytes, kPhysicalLength, 8) == pagesFor(bytes.size()) * e57::kPageSize;
    // When the change falls inside the XML the caller has already rewritten the text, so its
    // offsets are not shifted here.
    const bool xmlOutside = layout.xml && (behind <= layout.xmlStart || at >= layout.xmlStart + layout.xmlLength);

    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(at);
    bytes.erase(first, first + static_cast<std::ptrdiff_t>(length));
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), replacement.begin(), replacement.end());

    // All new values were checked before the erase, so nothing below can fail half-way.
    for (std::size_t i = 0; i < lengths.size(); ++i)
        store(bytes, moved(lengths[i].at), values[i], lengths[i].width);
    for (const auto& [position, value] : movedPointers)
        store(bytes, position, value, 8);
    if (xmlOutside && delta != 0)
        moveXmlOffsets(bytes, layout, behind, delta, moved(layout.xmlStart), maxSize);
    if (lengthMatched)
        store(bytes, kPhysicalLength, pagesFor(bytes.size()) * e57::kPageSize, 8);
    return true;
}

std::vector<E57Packet> readPackets(std::span<const std::uint8_t> logical, std::uint64_t from, std::uint64_t end) {
    std::vector<E57Packet> packets;
    end = std::min<std::uint64_t>(end, logical.size());
    // Stops with fewer than 4 bytes left or once kMaxPackets is reached.
    for (std::uint64_t at = from; at + 4 <= end && packets.size() < kMaxPackets;) {
        E57Packet packet;
        packet.start = at;
        packet.type = logical[at];
        // The field holds length minus one, so each packet is at least one byte long and the walk
        // always moves on.
        packet.length = load(logical, at + 2, 2) + 1;
        // A packet overrunning the end stops the walk and is not kept.
        if (packet.length > end - at)
            break;
        if (packet.type == 1 && packet.length >= 6) {
            const std::uint64_t count = load(logical, at + 4, 2);
            std::uint64_t stream = at + 6 + 2 * count;
            // Streams follow the table of 2-byte lengths: at 100 with lengths 5 and 7 they start
            // at 110 and 115; streams that would overrun the packet are dropped.
            for (std::uint64_t i = 0; i < count && stream <= at + packet.length; ++i) {
                const std::uint64_t length = load(logical, at + 6 + 2 * i, 2);
                if (stream + length > at + packet.length)
                    break;
                packet.streamStarts.push_back(stream);
                packet.streamLengths.push_back(length);
                stream += length;
            }
        }
        packets.push_back(std::move(packet));
        at += packets.back().length;
    }
    return packets;
}

E57Layout readE57Layout(std::span<const std::uint8_t> logical) {
    E57Layout layout;
    // Under 48 bytes there is no header, so no XML and no sections either.
    if (logical.size() < 48)
        return layout;
    layout.header = true;
    const std::optional<std::uint64_t> xml = logicalTarget(load(logical, kXmlOffset, 8));
    const std::uint64_t xmlLength = load(logical, kXmlLength, 8);
    // The XML counts only when its offset names a data byte and its whole length fits in the
    // input.
    if (xml && *xml <= logical.size() && xmlLength <= logical.size() - *xml) {
        layout.xml = true;
        layout.xmlStart = *xml;
        layout.xmlLength = xmlLength;
    }
    // Sections are found only through fileOffset attributes, one entry per attribute, so two
    // attributes naming one section give it twice.
    for (const OffsetAttribute& attribute : offsetAttributes(logical, layout))
        if (std::optional<E57Section> section = readSection(logical, attribute.value))
            layout.sections.push_back(std::move(*section));
    return layout;
}

void mutateE57Logical(std::vector<std::uint8_t>& logical, std::size_t maxSize, Random& random) {
    E57Mutation(logical, maxSize, random).run();
}

// Mutates the packets from from to the end, with no header, XML or section length to keep in step.
void mutatePacketStream(std::vector<std::uint8_t>& bytes, std::uint64_t from, std::size_t maxSize, Random& random) {
    E57Mutation(bytes, maxSize, random).runOnPackets(from);
}

} // namespace fuzzing
