// Reading LAS 1.0 to 1.4 files, uncompressed or LAZ-compressed, point by point in file order.
//
// The reader hands out the fields the bridge uses (raw integer coordinates, intensity, return
// number, classification, GPS time, colour); scaling the coordinates is left to the caller, who
// owns the rules for that arithmetic.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace laz {

// The file cannot be opened as LAS or LAZ: bad signature, cut header, unknown compressor...
class OpenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Header {
    std::uint8_t versionMajor = 0;
    std::uint8_t versionMinor = 0;
    std::uint8_t pointFormat = 0;   // 0 to 10
    std::uint16_t recordLength = 0; // bytes per point record, extra bytes included
    std::uint32_t legacyPointCount = 0;
    std::uint64_t extendedPointCount = 0; // 0 before LAS 1.4
    std::array<double, 3> scale{};
    std::array<double, 3> offset{};
    // The box the writer declared for the points, as stored: nothing checks it against them.
    std::array<double, 3> min{};
    std::array<double, 3> max{};
    std::uint32_t offsetToPoints = 0;
    bool compressed = false;

    // The legacy count when it is set, else the extended one.
    std::uint64_t pointCount() const noexcept { return legacyPointCount != 0 ? legacyPointCount : extendedPointCount; }
    // Formats 6 to 10 carry the extended return number and classification.
    bool extendedPoints() const noexcept { return pointFormat >= 6; }
    bool hasColor() const noexcept;
    bool hasTime() const noexcept;
};

// One decoded point, before scaling.
struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t z = 0;
    std::uint16_t intensity = 0;
    std::uint8_t returnNumber = 0;   // 3 bits for formats 0-5, 4 bits for 6-10
    std::uint8_t classification = 0; // 5 bits for formats 0-5, 8 bits for 6-10
    double gpsTime = 0;
    std::uint16_t red = 0;
    std::uint16_t green = 0;
    std::uint16_t blue = 0;
};

struct ReadOptions {
    // Chunks of a LAZ file with a chunk table may be decoded on a second thread while the caller
    // takes the points of the chunk before; the points come out in file order either way.
    bool decodeAhead = true;
};

class Reader {
public:
    explicit Reader(const std::filesystem::path& path, ReadOptions options = {});
    // Reads the file through a stream the caller opened; a stream that is not open fails as a file
    // that cannot be opened does. The stream must be able to seek.
    explicit Reader(std::unique_ptr<std::istream> in, ReadOptions options = {});
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    const Header& header() const noexcept;

    // The next points in file order; empty once every point was handed out or when the next point
    // cannot be read (then failed() is true). The span stays valid until the next call.
    std::span<const Point> next();
    bool failed() const noexcept;

    class Source; // how the points are produced: uncompressed records or LAZ chunks

private:
    std::unique_ptr<Source> source_;
};

} // namespace laz
