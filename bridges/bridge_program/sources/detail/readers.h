// The readers behind readPointSource, one per format family, and what they share.
#pragma once

#include "platform/files.h"
#include "sources/detail/byte_reader.h"
#include "sources/detail/point_field.h"
#include "sources/detail/attributes.h"
#include "sources/sources.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace quelmar::detail {

// The extension of the path's last element, dot included, lower-cased; empty when it has none.
std::string lowerCaseExtension(const std::filesystem::path& source);

// The source opened for binary reading; not open when it cannot be opened as a file, a folder
// included (which the C++ library on POSIX opens, only for every read to fail).
platform::InputFile openSource(const std::filesystem::path& source);

void readPlyPoints(const std::filesystem::path& source, const PointSink& sink, Progress& progress);
void readPcdPoints(const std::filesystem::path& source, const PointSink& sink, Progress& progress);
void readE57Points(const std::filesystem::path& source, const PointSink& sink, Progress& progress);
void readTextPoints(const std::filesystem::path& source, const PointSink& sink, Progress& progress);

// The layers of an E57 file, one per 3D scan, and the points of one scan.
std::vector<PointSourceLayer> describeE57Scans(const std::filesystem::path& source);
void readE57Scan(const std::filesystem::path& source, std::size_t scan, const PointSink& sink, Progress& progress);

// readLasPoints with the colours as asked; returns the largest red, green or blue stored.
std::uint16_t readLasLayer(const std::filesystem::path& source, const PointSink& sink, Progress& progress,
                           bool decodeAhead, LasColours colours);

// The one layer of a file of the other formats, without its name.
PointSourceLayer describeLasPoints(const std::filesystem::path& source);
PointSourceLayer describePlyPoints(const std::filesystem::path& source);
PointSourceLayer describePcdPoints(const std::filesystem::path& source);
PointSourceLayer describeTextPoints(const std::filesystem::path& source);

[[noreturn]] void throwNoSuchLayer(std::size_t layer);

// A field's scalar kind ('F' floating point, 'I' signed, 'U' unsigned) and size in bytes.
struct ScalarType {
    char kind = 'F';
    std::uint8_t size = 4;
};

enum class Encoding { Ascii, BinaryLittleEndian, BinaryBigEndian };

// One value of a PLY or PCD body: the next white-space-separated token when the body is ascii,
// else size bytes in the given byte order.
double readScalar(ByteReader& in, ScalarType type, Encoding encoding);

// The size bytes of a value in the host's byte order, in one load each: a binary body is most
// often in that order, and assembling it byte by byte was most of the cost of reading it.
inline bool loadNativeBits(const unsigned char* bytes, unsigned size, std::uint64_t& bits) noexcept {
    switch (size) {
    case 1:
        bits = bytes[0];
        return true;
    case 2: {
        std::uint16_t value;
        std::memcpy(&value, bytes, 2);
        bits = value;
        return true;
    }
    case 4: {
        std::uint32_t value;
        std::memcpy(&value, bytes, 4);
        bits = value;
        return true;
    }
    case 8:
        std::memcpy(&bits, bytes, 8);
        return true;
    default:
        return false;
    }
}

// A binary value assembled from its bytes.
inline double decodeScalar(const unsigned char* bytes, ScalarType type, bool bigEndian) noexcept {
    std::uint64_t bits = 0;
    const bool native = bigEndian == (std::endian::native == std::endian::big);
    if (!native || !loadNativeBits(bytes, type.size, bits)) {
        if (bigEndian)
            for (unsigned i = 0; i < type.size; ++i)
                bits = bits << 8 | bytes[i];
        else
            for (unsigned i = type.size; i > 0; --i)
                bits = bits << 8 | bytes[i - 1];
    }
    switch (type.kind) {
    case 'F':
        return type.size == 4 ? widenFloat(static_cast<std::uint32_t>(bits)) : std::bit_cast<double>(bits);
    case 'I': {
        const unsigned unused = 64 - 8 * type.size;
        return static_cast<double>(static_cast<std::int64_t>(bits << unused) >> unused);
    }
    default:
        return static_cast<double>(bits);
    }
}

// Where a value that goes into the point sits in a binary record of fixed size.
struct RecordValue {
    std::size_t offset = 0;
    ScalarType type;
    PointField field = PointField::Ignored;
};

struct RecordLayout {
    std::size_t size = 0;
    std::vector<RecordValue> values; // only those applied to the point
};

// Where a field of one colour byte puts it in the point's colour word, as setPointField does; -1
// for every other field.
inline int colorByteShift(PointField field) noexcept {
    switch (field) {
    case PointField::Red:
        return 0;
    case PointField::Green:
        return 8;
    case PointField::Blue:
        return 16;
    case PointField::Alpha:
        return 24;
    default:
        return -1;
    }
}

// The coordinate member a field sets, as setPointField does; nullptr for every other field.
inline double* coordinateMember(Point& point, PointField field) noexcept {
    switch (field) {
    case PointField::X:
        return &point.x;
    case PointField::Y:
        return &point.y;
    case PointField::Z:
        return &point.z;
    default:
        return nullptr;
    }
}

// Applies the record's values to the point, in order. Reading a whole record at once gives the
// same point and the same failures as reading its values one by one.
inline void applyRecord(const unsigned char* record, const std::vector<RecordValue>& values, bool bigEndian,
                        Point& point) {
    for (const RecordValue& value : values) {
        const unsigned char* bytes = record + value.offset;
        // A coordinate takes any value as it is, so it needs no call into the general setter.
        if (double* coordinate = coordinateMember(point, value.field)) {
            *coordinate = decodeScalar(bytes, value.type, bigEndian);
            continue;
        }
        const int shift = colorByteShift(value.field);
        // An 8-bit unsigned colour is always a valid colour byte: it needs neither the double nor
        // the range check every other kind goes through.
        if (shift >= 0 && value.type.kind == 'U' && value.type.size == 1)
            point.color = (point.color & ~(0xFFu << shift)) | std::uint32_t{*bytes} << shift;
        else
            setPointField(point, value.field, decodeScalar(bytes, value.type, bigEndian), value.type.kind);
    }
}

} // namespace quelmar::detail
