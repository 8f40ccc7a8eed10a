// The same bytes as a plain text source and as PTS, whose first line is the point count.
#include "point_source_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::readPointFile("input.xyz", data, size);
    fuzzing::readPointFile("input.pts", data, size);
    return 0;
}
