// E57 output: any point source written as an E57 file in metres with each index packet in front
// of its data, and that rearrangement for a file written with its index packets after their data.
#pragma once

#include "point_core/point.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace quelmar {

// Reads the source, multiplies every coordinate by scale (metres per source unit) and writes one
// scan with colour, colour limits and bounds to target, which must not exist yet.
void normalizeE57(const std::filesystem::path& source, double scale, const std::filesystem::path& target);

// A point of a scan: its coordinates and its colour, red in the low byte, then green and blue.
struct ScanPoint {
    double x, y, z;
    std::uint32_t color;
};

// One scan of coloured points written to a new E57 file block by block, so that at most one block
// is held: double X, Y, Z and 8-bit red, green and blue, full-range colour limits, and the
// bounds added after the points. The index packet goes in front of the data, where
// finalizeE57Pages would move it. The file must not exist: the E57 library refuses to overwrite one.
class E57ScanWriter {
public:
    E57ScanWriter(const std::filesystem::path& target, std::string scanName);
    ~E57ScanWriter();
    E57ScanWriter(const E57ScanWriter&) = delete;
    E57ScanWriter& operator=(const E57ScanWriter&) = delete;

    // Adds the points in order. The red, green and blue bytes of each colour are kept; alpha is
    // dropped. A block of points at once is the faster way.
    void add(std::span<const ScanPoint> points);
    void add(double x, double y, double z, std::uint32_t color);
    std::uint64_t count() const noexcept;
    // Writes the last block, closes the points, adds the bounds and closes the file. Fails with
    // "Cannot normalize an empty cloud" when no point was added.
    void finish();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Moves the index packet of every compressed-vector section that has it after its data to the
// front of the section's data, in place. Only the progress record's stop request is used.
void finalizeE57Pages(const std::filesystem::path& path, Progress& progress);

} // namespace quelmar
