// An E57 file as it lies on disk, checksums and all. The mutator works on the file's logical bytes
// and checksums every page afresh, so that mutations get past the first page.
#include "e57_mutator.h"
#include "point_source_fuzz.h"

#include <e57/e57.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::readPointFile("input.e57", data, size);
    return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed) {
    fuzzing::Random random(seed);
    std::vector<std::uint8_t> logical = fuzzing::logicalBytes({data, size});
    // Now and then the bytes as they are, checksums included: a bad page is a path of its own.
    if (logical.empty() || random.oneIn(16))
        return LLVMFuzzerMutate(data, size, maxSize);
    fuzzing::mutateE57Logical(logical, maxSize / e57::kPageSize * e57::kPageData, random);
    return fuzzing::deliver(fuzzing::pagedFile(logical), data, size, maxSize);
}
