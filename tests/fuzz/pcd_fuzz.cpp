/*
 * Runs the input through the shared point-file reader as a PCD file.
 */
#include "point_source_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::readPointFile("input.pcd", data, size);
    return 0;
}
