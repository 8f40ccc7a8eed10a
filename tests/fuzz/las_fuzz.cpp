// A LAS or LAZ file; the reader tells them apart by their header, not by the extension.
#include "point_source_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::readPointFile("input.laz", data, size);
    return 0;
}
