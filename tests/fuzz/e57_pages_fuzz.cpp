// An E57 file as it lies on disk, checksums and all.
#include "point_source_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::readPointFile("input.e57", data, size);
    return 0;
}
