// The data packets of a compressed vector, in a sound E57 file made around them here: a valid
// header, an XML section with one scan whose prototype the input chooses, and a section header
// that covers the packets. Every input reaches the bytestream decoders, which the other E57 targets
// reach only through a checksummed, well-formed file.
//
// Input: byte 0 chooses the prototype and, with its high bit, reading through the point reader
// instead of the library; byte 1 chooses the buffers' types and their size; bytes 2 to 9 are the
// record count (little-endian); the rest is the packet stream as the section holds it. The
// library's reads go through buffers of 1 to 64 records, so that records are split across reads
// and packets in every way.
#include "e57/detail/xml_tree.h"
#include <e57/e57.h>
#include "e57_mutator.h"
#include "point_source_fuzz.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

namespace {

enum class Kind { Integer, Scaled, Single, Double, Text };

struct FieldSpec {
    const char* name;
    Kind kind;
    std::int64_t minimum;
    std::int64_t maximum;
    double scale;
};

constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

constexpr FieldSpec integer(const char* name, std::int64_t minimum, std::int64_t maximum) {
    return {name, Kind::Integer, minimum, maximum, 1};
}
constexpr FieldSpec scaled(const char* name, std::int64_t minimum, std::int64_t maximum, double scale) {
    return {name, Kind::Scaled, minimum, maximum, scale};
}
constexpr FieldSpec single(const char* name) { return {name, Kind::Single, 0, 0, 1}; }
constexpr FieldSpec twice(const char* name) { return {name, Kind::Double, 0, 0, 1}; }
constexpr FieldSpec text(const char* name) { return {name, Kind::Text, 0, 0, 1}; }

// Prototypes as scanners write them, and as only a damaged file has them: every kind of field,
// widths of 0 to 64 bits, floats bound to integer buffers.
constexpr FieldSpec kScaledColour[] = {
    scaled("cartesianX", -500000, 500000, 0.001), scaled("cartesianY", -500000, 500000, 0.001),
    scaled("cartesianZ", -500000, 500000, 0.001), integer("cartesianInvalidState", 0, 2),
    integer("intensity", 0, 2047),                integer("colorRed", 0, 255),
    integer("colorGreen", 0, 255),                integer("colorBlue", 0, 255),
};
constexpr FieldSpec kDoubleTimes[] = {
    twice("cartesianX"),   twice("cartesianY"),        twice("cartesianZ"),
    twice("timeStamp"),    integer("isTimeStampInvalid", 0, 1), integer("returnIndex", 0, 7),
    single("intensity"),   integer("isIntensityInvalid", 0, 1),
};
constexpr FieldSpec kSphericalSingle[] = {
    single("sphericalRange"),          single("sphericalAzimuth"),       single("sphericalElevation"),
    integer("sphericalInvalidState", 0, 2), integer("colorRed", 0, 65535), integer("colorGreen", 0, 65535),
    integer("colorBlue", 0, 65535),    integer("isColorInvalid", 0, 1),
};
constexpr FieldSpec kOddWidths[] = {
    scaled("cartesianX", 0, 100000, 0.01),
    scaled("cartesianY", -(std::int64_t{1} << 40), std::int64_t{1} << 40, 1e-6),
    integer("cartesianZ", kInt64Min, kInt64Max),
    integer("rowIndex", 5, 5),
    text("comment"),
    integer("intensity", -100, 100),
};
constexpr FieldSpec kFloatColour[] = {
    single("cartesianX"), single("cartesianY"), single("cartesianZ"), twice("colorRed"),
    twice("colorGreen"),  twice("colorBlue"),   twice("returnIndex"),
};
constexpr std::span<const FieldSpec> kPrototypes[] = {kScaledColour, kDoubleTimes, kSphericalSingle, kOddWidths,
                                                      kFloatColour};

constexpr std::size_t kPacketsFrom = 10;
constexpr std::uint8_t kThroughPointReader = 0x80;
constexpr std::uint64_t kSectionStart = 48;                 // logical; right after the file header
constexpr std::uint64_t kPacketsStart = kSectionStart + 32; // after the section header

std::span<const FieldSpec> prototypeOf(std::uint8_t choice) {
    return kPrototypes[(choice & ~kThroughPointReader) % std::size(kPrototypes)];
}

std::unique_ptr<e57::Node> fieldNode(const FieldSpec& field) {
    switch (field.kind) {
    case Kind::Integer:
    case Kind::Scaled: {
        auto node = e57::integerNode(field.name, field.minimum, field.minimum, field.maximum);
        if (field.kind == Kind::Scaled) {
            node->type = e57::NodeType::ScaledInteger;
            node->scale = field.scale;
        }
        return node;
    }
    case Kind::Single:
        return e57::floatNode(field.name, 0, std::numeric_limits<float>::lowest(), std::numeric_limits<float>::max(),
                              true);
    case Kind::Double:
        return e57::floatNode(field.name, 0);
    default:
        return e57::stringNode(field.name, "");
    }
}

std::string xmlSection(std::uint8_t choice, std::uint64_t records) {
    auto root = e57::structureNode("e57Root");
    root->add(e57::stringNode("formatName", "ASTM E57 3D Imaging Data File"));
    root->add(e57::integerNode("versionMajor", 1, kInt64Min, kInt64Max));
    root->add(e57::integerNode("versionMinor", 0, kInt64Min, kInt64Max));
    e57::Node& data3D = root->add(e57::vectorNode("data3D", true));
    e57::Node& scan = data3D.add(e57::structureNode("vectorChild"));
    if (choice % 2 == 1) {
        // A quarter turn about z and a shift, so that the pose's arithmetic runs too.
        e57::Node& pose = scan.add(e57::structureNode("pose"));
        e57::Node& rotation = pose.add(e57::structureNode("rotation"));
        rotation.add(e57::floatNode("w", std::sqrt(0.5)));
        rotation.add(e57::floatNode("x", 0));
        rotation.add(e57::floatNode("y", 0));
        rotation.add(e57::floatNode("z", std::sqrt(0.5)));
        e57::Node& translation = pose.add(e57::structureNode("translation"));
        translation.add(e57::floatNode("x", 1000));
        translation.add(e57::floatNode("y", -20));
        translation.add(e57::floatNode("z", 0.5));
    }
    auto prototype = e57::structureNode("prototype");
    for (const FieldSpec& field : prototypeOf(choice))
        prototype->add(fieldNode(field));
    e57::Node& points = scan.add(e57::compressedVectorNode("points", std::move(prototype)));
    points.fileOffset = e57::physicalOffset(kSectionStart);
    points.recordCount = records;
    return e57::detail::formatXmlTree(*root);
}

// The file's logical bytes: header, section header, the packets, the XML section.
std::vector<std::uint8_t> logicalFile(std::uint8_t choice, std::uint64_t records,
                                      std::span<const std::uint8_t> packets) {
    const std::string xml = xmlSection(choice, records);
    std::vector<std::uint8_t> file(kPacketsStart);
    file.insert(file.end(), packets.begin(), packets.end());
    const std::uint64_t xmlStart = file.size();
    file.insert(file.end(), xml.begin(), xml.end());
    const std::uint64_t pages = (file.size() + e57::kPageData - 1) / e57::kPageData;
    std::memcpy(file.data(), "ASTM-E57", 8);
    fuzzing::storeLittle(file.data() + 8, 1, 4);
    fuzzing::storeLittle(file.data() + 16, pages * e57::kPageSize, 8);
    fuzzing::storeLittle(file.data() + 24, e57::physicalOffset(xmlStart), 8);
    fuzzing::storeLittle(file.data() + 32, xml.size(), 8);
    fuzzing::storeLittle(file.data() + 40, e57::kPageSize, 8);
    std::uint8_t* section = file.data() + kSectionStart;
    section[0] = 1;
    fuzzing::storeLittle(section + 8, 32 + packets.size(), 8);
    fuzzing::storeLittle(section + 16, e57::physicalOffset(kPacketsStart), 8);
    return file;
}

unsigned fieldBits(const FieldSpec& field) {
    switch (field.kind) {
    case Kind::Integer:
    case Kind::Scaled:
        return static_cast<unsigned>(
            std::bit_width(static_cast<std::uint64_t>(field.maximum) - static_cast<std::uint64_t>(field.minimum)));
    case Kind::Single: return 32;
    case Kind::Double: return 64;
    default: return 8;
    }
}

// A value as a field's bytestream holds it: an integer's offset from its minimum, mostly within
// the declared range; a float's bits, mostly of an ordinary number.
std::uint64_t randomValue(const FieldSpec& field, fuzzing::Random& random) {
    const unsigned bits = fieldBits(field);
    const std::uint64_t mask = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    if (field.kind == Kind::Single || field.kind == Kind::Double) {
        static constexpr double kValues[] = {0, -0.0, 1.5, -2, 255, 65535, 1e30, -1e300, 1e-310};
        double value = kValues[random.below(std::size(kValues))];
        if (random.oneIn(8))
            value = std::numeric_limits<double>::infinity();
        else if (random.oneIn(8))
            value = std::numeric_limits<double>::quiet_NaN();
        if (random.oneIn(8))
            return random.any() & mask;
        return field.kind == Kind::Single ? std::bit_cast<std::uint32_t>(static_cast<float>(value))
                                          : std::bit_cast<std::uint64_t>(value);
    }
    const std::uint64_t span = static_cast<std::uint64_t>(field.maximum) - static_cast<std::uint64_t>(field.minimum);
    if (random.oneIn(8))
        return random.any() & mask;
    return span == ~std::uint64_t{0} ? random.any() : random.below(span + 1);
}

void appendBits(std::vector<std::uint8_t>& stream, std::uint64_t& position, std::uint64_t value, unsigned bits) {
    for (unsigned i = 0; i < bits; ++i, ++position) {
        if (position / 8 >= stream.size())
            stream.push_back(0);
        if (value >> i & 1)
            stream[position / 8] = static_cast<std::uint8_t>(stream[position / 8] | 1u << (position % 8));
    }
}

// As many records as one packet holds: its length is stored in 16 bits.
std::uint64_t recordsPerPacket(std::span<const FieldSpec> fields) {
    std::uint64_t bits = 0;
    for (const FieldSpec& field : fields)
        bits += field.kind == Kind::Text ? 0 : fieldBits(field);
    const std::uint64_t room = (65536 - 8 - 2 * fields.size() - fields.size()) * 8;
    return bits == 0 ? 65536 : room / bits;
}

// A data packet of fresh records for the prototype, as a writer lays it down.
std::vector<std::uint8_t> dataPacket(std::span<const FieldSpec> fields, std::uint64_t records,
                                     fuzzing::Random& random) {
    std::vector<std::vector<std::uint8_t>> streams(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        std::uint64_t position = 0;
        const unsigned bits = fields[i].kind == Kind::Text ? 0 : fieldBits(fields[i]);
        for (std::uint64_t r = 0; r < records; ++r)
            appendBits(streams[i], position, randomValue(fields[i], random), bits);
    }
    std::vector<std::uint8_t> packet(6 + 2 * fields.size());
    packet[0] = 1;
    fuzzing::storeLittle(packet.data() + 4, fields.size(), 2);
    for (std::size_t i = 0; i < streams.size(); ++i) {
        fuzzing::storeLittle(packet.data() + 6 + 2 * i, streams[i].size(), 2);
        packet.insert(packet.end(), streams[i].begin(), streams[i].end());
    }
    packet.resize((packet.size() + 3) / 4 * 4);
    fuzzing::storeLittle(packet.data() + 2, packet.size() - 1, 2);
    return packet;
}

struct Buffers {
    std::vector<std::vector<double>> reals;
    std::vector<std::vector<std::int8_t>> smalls;
    std::vector<std::vector<std::uint16_t>> colours;
    std::vector<std::vector<std::uint8_t>> bytes;
};

e57::BufferSpan bufferFor(const FieldSpec& field, unsigned choice, std::size_t capacity, Buffers& buffers) {
    // Choice 0 gives every field a double; 1 the narrowest type that holds its declared range;
    // 2 and 3 one integer type for all, which values outside it must be refused from.
    const unsigned bits = fieldBits(field);
    const bool floating = field.kind == Kind::Single || field.kind == Kind::Double || field.kind == Kind::Scaled;
    unsigned type = choice;
    if (choice == 1)
        type = floating || bits > 16 ? 0 : (field.minimum < 0 ? 3 : (bits > 8 ? 2 : 4));
    switch (type) {
    case 0: return std::span<double>(buffers.reals.emplace_back(capacity));
    case 2: return std::span<std::uint16_t>(buffers.colours.emplace_back(capacity));
    case 4: return std::span<std::uint8_t>(buffers.bytes.emplace_back(capacity));
    default: return std::span<std::int8_t>(buffers.smalls.emplace_back(capacity));
    }
}

// Every field of the prototype into a buffer of the type the choice gives it, a few records at a
// time, until the records end or the library refuses them.
void readRecords(const std::vector<std::uint8_t>& file, std::span<const FieldSpec> fields, std::uint8_t choice) {
    const std::size_t capacity = 1 + (choice >> 2) % 64;
    Buffers buffers;
    buffers.reals.reserve(fields.size());
    buffers.smalls.reserve(fields.size());
    buffers.colours.reserve(fields.size());
    buffers.bytes.reserve(fields.size());
    std::vector<e57::Buffer> bound;
    for (const FieldSpec& field : fields)
        if (field.kind != Kind::Text)
            bound.push_back({field.name, bufferFor(field, choice & 3u, capacity, buffers)});
    try {
        auto in = std::make_unique<std::istringstream>(std::string(file.begin(), file.end()));
        e57::Reader reader(std::move(in), "input.e57");
        const e57::Node* points = reader.root().find("data3D/vectorChild/points");
        e57::CompressedVectorReader records = reader.read(*points, std::move(bound));
        while (records.read() > 0) {
        }
    } catch (const e57::Error&) {
        // Damaged packets are refused with the library's error.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kPacketsFrom)
        return 0;
    const std::uint64_t records = fuzzing::loadLittle(data + 2, 8);
    const std::vector<std::uint8_t> logical = logicalFile(data[0], records, {data + kPacketsFrom, size - kPacketsFrom});
    const std::vector<std::uint8_t> file = fuzzing::pagedFile(logical);
    if (data[0] & kThroughPointReader)
        fuzzing::readPointFile("input.e57", file.data(), file.size());
    else
        readRecords(file, prototypeOf(data[0]), data[1]);
    return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed) {
    fuzzing::Random random(seed);
    std::vector<std::uint8_t> input(data, data + size);
    if (input.size() < kPacketsFrom)
        input.resize(kPacketsFrom);
    const std::span<const FieldSpec> fields = prototypeOf(input[0]);
    switch (random.below(6)) {
    case 0: {
        // Fresh packets of whole records, and a count that matches them or nearly does.
        std::uint64_t records = 0;
        input.resize(kPacketsFrom);
        for (std::uint64_t packets = 1 + random.below(3); packets > 0; --packets) {
            const std::uint64_t wanted = 1 + random.below(random.oneIn(4) ? 2000 : 64);
            const std::uint64_t count = std::min(wanted, recordsPerPacket(fields));
            const std::vector<std::uint8_t> packet = dataPacket(fields, count, random);
            if (input.size() + packet.size() > maxSize)
                break;
            input.insert(input.end(), packet.begin(), packet.end());
            records += count;
        }
        const std::uint64_t declared = random.oneIn(2) ? records : fuzzing::fieldValue(random, records, records, 8);
        fuzzing::storeLittle(input.data() + 2, declared, 8);
        break;
    }
    case 1: {
        const std::uint64_t records = fuzzing::loadLittle(input.data() + 2, 8);
        fuzzing::storeLittle(input.data() + 2, fuzzing::fieldValue(random, records, records, 8), 8);
        break;
    }
    case 2:
        // Another prototype or way of reading for the same packets.
        if (random.oneIn(2))
            input[0] = static_cast<std::uint8_t>(random.below(std::size(kPrototypes)) |
                                                 (random.oneIn(8) ? kThroughPointReader : 0));
        else
            input[1] = static_cast<std::uint8_t>(random.below(256));
        break;
    case 3:
        return LLVMFuzzerMutate(data, size, maxSize);
    default:
        fuzzing::mutatePacketStream(input, kPacketsFrom, maxSize, random);
        break;
    }
    return fuzzing::deliver(input, data, size, maxSize);
}
