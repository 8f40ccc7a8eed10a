// The readers behind readPointSource, one per format family, and what they share.
#pragma once

#include "sources/detail/byte_reader.h"
#include "sources/point.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace quelmar::detail {

// The extension of the path's last element, dot included, lower-cased; empty when it has none.
std::string lowerCaseExtension(const std::filesystem::path& source);

void readPlyPoints(const std::filesystem::path& source, const PointSink& sink, Progress& progress);
void readPcdPoints(const std::filesystem::path& source, const PointSink& sink, Progress& progress);
void readTextPoints(const std::filesystem::path& source, const PointSink& sink, Progress& progress);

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
double decodeScalar(const unsigned char* bytes, ScalarType type, bool bigEndian) noexcept;

} // namespace quelmar::detail
