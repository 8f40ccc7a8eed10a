// Reading a point file of any supported format, chosen by its extension: E57, LAS, LAZ, PLY, PCD,
// PTS, XYZ, CSV, TXT and ASC (upper or lower case).
#pragma once

#include "point_core/point.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quelmar {

// Passes every point of the source to the sink, in file order, on the calling thread. Resets the
// progress counters first; the reader then sets total (0 when the format does not tell) and
// counts done. Throws Cancelled when a stop is requested, and a runtime error for any failure;
// points already passed to the sink stay passed.
void readPointSource(const std::filesystem::path& source, const PointSink& sink, Progress& progress);

// The LAS/LAZ reader behind readPointSource for ".las" and ".laz". The chunks of a LAZ file with a
// chunk table may be decoded on a second thread while this one hands out the points; decodeAhead
// false keeps all decoding on the calling thread. Points, order, messages and stops are the same.
void readLasPoints(const std::filesystem::path& source, const PointSink& sink, Progress& progress,
                   bool decodeAhead = true);

// A part of a point file that becomes one layer: each 3D scan of an E57 file, and the whole of a
// file of any other format.
struct PointSourceLayer {
    // E57: the scan's name, or "Scan N" (N counting from 1) for a scan without one; otherwise the
    // file name without its extension.
    std::string name;
    // The records the file declares for the layer; nullopt where the format does not state it.
    // Records a reader skips (invalid or non-finite coordinates) are counted here.
    std::optional<std::uint64_t> pointCount;
    bool hasColor = false;     // the records carry red, green and blue
    bool hasIntensity = false; // the records carry an intensity
    // The box the file declares for the layer's points (LAS and LAZ headers, an E57 scan's
    // cartesianBounds moved by its pose), minimum then maximum of x, y and z, unchecked: a writer
    // may have left it empty or wrong.
    std::optional<std::array<double, 6>> declaredBox;
    // What defines the layer's coordinates as metres, as a file would tell its spatial reference:
    // "E57", whose standard makes every scan's coordinates metres. Nothing where the file does not
    // say what its unit is.
    std::optional<std::string> metresBy;
};

// The layers of the source, in file order, known from its header alone: a text file is read up to
// its first point line at most. Fails with the message readPointSource gives for a file it cannot
// open or whose header it refuses.
std::vector<PointSourceLayer> describePointSource(const std::filesystem::path& source);

// How the 16-bit colour fields of LAS and LAZ become the bytes of a point's colour.
enum class LasColours {
    Scaled,   // the value divided by 257, 65535 being 255: what the format defines
    AsStored, // the value itself, larger ones 255: for files whose writers stored 0..255
};

// What a reading of a layer saw besides its points.
struct LayerReading {
    std::uint16_t largestLasColour = 0; // the largest red, green or blue stored; 0 for other formats
};

// Passes the points of one layer (an index into describePointSource's list) to the sink, as
// readPointSource passes them: an E57 scan with its pose applied, so that reading every layer in
// turn gives readPointSource's points in its order. Progress, stops and failures as there, with
// total and done counting this layer only. An index past the last layer is a runtime error.
// LAS and LAZ colours become bytes as lasColours says; other formats ignore it.
LayerReading readPointSourceLayer(const std::filesystem::path& source, std::size_t layer, const PointSink& sink,
                                  Progress& progress, LasColours lasColours = LasColours::Scaled);

} // namespace quelmar
