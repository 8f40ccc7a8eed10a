// A chunk file decoded into points.
#include "fuzz_input.h"
#include "storage/detail/cloud_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static quelmar::ChunkReader reader;
    static quelmar::PointArray points;
    const std::filesystem::path file = fuzzing::writeInput("c000000.qpc", data, size);
    try {
        reader.read(file, points);
    } catch (const std::exception&) {
        // Damaged chunks fail the visit with their message.
    }
    return 0;
}
