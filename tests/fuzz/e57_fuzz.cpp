// An E57 file whose pages carry valid checksums: the input is the file's logical bytes, cut into
// pages here, so that mutations reach the header, the XML section and the binary sections.
#include "e57.h"
#include "point_source_fuzz.h"

#include <cstring>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::vector<std::uint8_t> file;
    file.clear();
    for (std::size_t at = 0; at < size; at += e57::kPageData) {
        std::uint8_t page[e57::kPageSize] = {};
        std::memcpy(page, data + at, std::min<std::size_t>(e57::kPageData, size - at));
        const std::uint32_t checksum =
            e57::crc32c(std::as_bytes(std::span<const std::uint8_t>(page, e57::kPageData)));
        for (unsigned i = 0; i < 4; ++i)
            page[e57::kPageData + i] = static_cast<std::uint8_t>(checksum >> (24 - 8 * i));
        file.insert(file.end(), page, page + e57::kPageSize);
    }
    fuzzing::readPointFile("input.e57", file.data(), file.size());
    return 0;
}
