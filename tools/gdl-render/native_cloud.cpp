// GSPC v2: a 32-byte header ("GSPC", version 2, six float32 bounds) and 15-byte records of three
// little-endian float32 coordinates and red, green, blue.
#include "detail/native_cloud.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace gdl_render::detail {

namespace {

constexpr std::uint64_t kHeaderSize = 32;
constexpr std::uint64_t kRecordSize = 15;
// Each call to nextBatch decodes at most this many records; a full batch reads 8192 × 15 = 122880
// bytes in one go.
constexpr std::uint64_t kBatchRecords = 8192;

// Assembles four bytes least significant first, whatever the host's byte order. It starts from the
// last byte and, at each step, shifts the value up eight bits and ors in the next lower byte. For
// example, bytes 01 00 00 00 give 1.
std::uint32_t littleEndian32(const char* bytes) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// Reinterprets the 32 decoded bits as a float, so a coordinate reads the same on any host.
float littleEndianFloat(const char* bytes) {
    return std::bit_cast<float>(littleEndian32(bytes));
}

} // namespace

NativeCloudReader::NativeCloudReader(const std::filesystem::path& file) : in_(file, std::ios::binary) {
    std::error_code code;
    // The record count comes from the file's size on disk rather than from reading to the end.
    const std::uintmax_t size = std::filesystem::file_size(file, code);
    if (!in_ || code)
        throw std::runtime_error("Cannot read native cloud");
    std::array<char, kHeaderSize> header{};
    in_.read(header.data(), header.size());
    // The header must be read whole, start with the tag and carry version 2. At least one record
    // must follow, and no partial record may trail. For example, 32 + 3 × 15 = 77 bytes holds
    // three records, while 78 bytes is rejected. The six header bounds are never read.
    const bool valid = static_cast<std::uint64_t>(in_.gcount()) == kHeaderSize &&
                       std::memcmp(header.data(), "GSPC", 4) == 0 && littleEndian32(header.data() + 4) == 2 &&
                       size > kHeaderSize && (size - kHeaderSize) % kRecordSize == 0;
    if (!valid)
        throw std::runtime_error("Invalid GSPC v2 cloud");
    count_ = (size - kHeaderSize) / kRecordSize;
    remaining_ = count_;
}

// The same two buffers are reused on every call, so the returned batch is overwritten by the next
// call. Once every record is consumed, the call returns an empty batch.
const std::vector<CloudRecord>& NativeCloudReader::nextBatch() {
    const std::uint64_t records = std::min(remaining_, kBatchRecords);
    bytes_.resize(records * kRecordSize);
    batch_.resize(records);
    if (records == 0)
        return batch_;
    in_.read(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
    // A file that shrinks after its size was taken ends here rather than yielding zeroed points.
    if (static_cast<std::uint64_t>(in_.gcount()) != bytes_.size())
        throw std::runtime_error("Cannot read native cloud");
    for (std::uint64_t i = 0; i < records; ++i) {
        const char* record = bytes_.data() + i * kRecordSize;
        batch_[i] = {littleEndianFloat(record), littleEndianFloat(record + 4), littleEndianFloat(record + 8),
                     static_cast<std::uint8_t>(record[12]), static_cast<std::uint8_t>(record[13]),
                     static_cast<std::uint8_t>(record[14])};
        // A NaN or infinite coordinate rejects the whole cloud, not just the point.
        if (!std::isfinite(batch_[i].x) || !std::isfinite(batch_[i].y) || !std::isfinite(batch_[i].z))
            throw std::runtime_error("Invalid native point coordinate");
    }
    remaining_ -= records;
    return batch_;
}

} // namespace gdl_render::detail
