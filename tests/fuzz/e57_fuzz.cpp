// An E57 file whose pages carry valid checksums: the input is the file's logical bytes, cut into
// pages here, so that mutations reach the header, the XML section and the binary sections.
#include "e57_mutator.h"
#include "point_source_fuzz.h"

#include <e57/e57.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> file = fuzzing::pagedFile({data, size});
    fuzzing::readPointFile("input.e57", file.data(), file.size());
    return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed) {
    fuzzing::Random random(seed);
    std::vector<std::uint8_t> logical(data, data + size);
    fuzzing::mutateE57Logical(logical, maxSize, random);
    if (logical == std::vector<std::uint8_t>(data, data + size))
        return LLVMFuzzerMutate(data, size, maxSize);
    return fuzzing::deliver(logical, data, size, maxSize);
}
