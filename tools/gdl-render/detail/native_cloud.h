// Reading a GSPC v2 file record by record, in batches through one reused buffer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace gdl_render::detail {

struct CloudRecord {
    float x = 0;
    float y = 0;
    float z = 0;
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
};

class NativeCloudReader {
public:
    // Checks the magic, the version and that the size is a whole number of records (at least
    // one); throws "Invalid GSPC v2 cloud" otherwise and "Cannot read native cloud" when the file
    // cannot be opened.
    explicit NativeCloudReader(const std::filesystem::path& file);

    std::uint64_t count() const noexcept { return count_; }

    // The next records, or an empty batch at the end.
    const std::vector<CloudRecord>& nextBatch();

private:
    std::ifstream in_;
    std::uint64_t count_ = 0;
    std::uint64_t remaining_ = 0;
    std::vector<char> bytes_;
    std::vector<CloudRecord> batch_;
};

} // namespace gdl_render::detail
