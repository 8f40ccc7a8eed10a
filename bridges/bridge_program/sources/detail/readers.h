// The readers behind readPointSource, one per format family, and what they share.
#pragma once

#include "platform/files.h"
#include "sources/detail/byte_reader.h"
#include "sources/detail/point_field.h"
#include "sources/detail/attributes.h"
#include "sources/sources.h"

#include <bit>
#include <cstdint>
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

// A binary value assembled from its bytes.
inline double decodeScalar(const unsigned char* bytes, ScalarType type, bool bigEndian) noexcept {
    std::uint64_t bits = 0;
    if (bigEndian)
        for (unsigned i = 0; i < type.size; ++i)
            bits = bits << 8 | bytes[i];
    else
        for (unsigned i = type.size; i > 0; --i)
            bits = bits << 8 | bytes[i - 1];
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

// Applies the record's values to the point, in order. Reading a whole record at once gives the
// same point and the same failures as reading its values one by one.
inline void applyRecord(const unsigned char* record, const std::vector<RecordValue>& values, bool bigEndian,
                        Point& point) {
    for (const RecordValue& value : values)
        setPointField(point, value.field, decodeScalar(record + value.offset, value.type, bigEndian), value.type.kind);
}

} // namespace quelmar::detail
