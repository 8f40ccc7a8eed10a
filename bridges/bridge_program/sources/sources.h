// Reading a point file of any supported format, chosen by its extension: E57, LAS, LAZ, PLY, PCD,
// PTS, XYZ, CSV, TXT and ASC (upper or lower case).
#pragma once

#include "point_core/point.h"

#include <filesystem>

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

} // namespace quelmar
