#include "driver/detail/native_writer.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace quelmar {

namespace fs = std::filesystem;

static_assert(std::endian::native == std::endian::little, "GSPC v2 records are written as in memory");

namespace {

constexpr std::size_t kBlockBytes = 4 << 20;
constexpr std::size_t kMaxBatchBytes = std::size_t{65536} * kNativeRecordBytes; // a visit's largest batch

} // namespace

NativeCloudWriter::NativeCloudWriter(const fs::path& file, std::uint64_t expected, const std::array<double, 3>& centre,
                                     double metresPerUnit)
    : out_(file, std::ios::binary | std::ios::trunc), file_(file), expected_(expected), centre_(centre),
      metresPerUnit_(metresPerUnit) {
    if (!out_.is_open())
        throw std::runtime_error("Cannot create native cloud");
    capacity_ = kBlockBytes + kMaxBatchBytes;
    buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
    const char header[kNativeHeaderBytes] = {'G', 'S', 'P', 'C', 2, 0, 0, 0};
    std::memcpy(buffer_.get(), header, kNativeHeaderBytes);
    used_ = kNativeHeaderBytes;
}

NativeCloudWriter::~NativeCloudWriter() {
    if (used_ != 0 && out_.is_open())
        out_.write(buffer_.get(), static_cast<std::streamsize>(used_));
}

void NativeCloudWriter::writeBatch(std::span<const Point> batch) {
    // An index that lists a chunk over and over would have the file grow without end before
    // the count check after the visit; the points beyond the cloud's count are never written.
    if (batch.size() > expected_ - count_) {
        discard();
        throw std::runtime_error("Source cloud point count changed");
    }
    const std::size_t bytes = batch.size() * kNativeRecordBytes;
    makeRoom(bytes);
    // The records count as gathered only once the whole batch is converted: a failing batch
    // leaves none of them.
    char* record = buffer_.get() + used_;
    // Local copies: the records are written through a char pointer, which the compiler must
    // assume could change any member, so members would be reloaded for every point.
    const std::array<double, 3> centre = centre_;
    const double scale = metresPerUnit_;
    std::array<float, 3> low = min_, high = max_;
    for (const Point& point : batch) {
        const float x = static_cast<float>((point.x - centre[0]) * scale);
        const float y = static_cast<float>((point.y - centre[1]) * scale);
        const float z = static_cast<float>((point.z - centre[2]) * scale);
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
            throw std::runtime_error("Invalid native point coordinate");
        low = {std::min(low[0], x), std::min(low[1], y), std::min(low[2], z)};
        high = {std::max(high[0], x), std::max(high[1], y), std::max(high[2], z)};
        std::memcpy(record, &x, 4);
        std::memcpy(record + 4, &y, 4);
        std::memcpy(record + 8, &z, 4);
        std::memcpy(record + 12, &point.color, 3); // red, green, blue: the low bytes
        record += kNativeRecordBytes;
    }
    min_ = low;
    max_ = high;
    used_ += bytes;
    count_ += batch.size();
    if (used_ >= kBlockBytes)
        writeBuffer();
}

void NativeCloudWriter::flush() {
    if (used_ != 0)
        writeBuffer();
}

void NativeCloudWriter::finish() {
    flush();
    float bounds[6];
    for (int axis = 0; axis < 3; ++axis) {
        bounds[axis * 2] = min_[axis];
        bounds[axis * 2 + 1] = max_[axis];
    }
    out_.seekp(8);
    out_.write(reinterpret_cast<const char*>(bounds), sizeof bounds);
    out_.flush();
    if (!out_)
        throw std::runtime_error("Cannot finish native cloud");
}

// Gives up the file: nothing of a cloud that cannot be right stays on disk.
void NativeCloudWriter::discard() noexcept {
    used_ = 0;
    out_.close();
    std::error_code ignored;
    fs::remove(file_, ignored);
}

void NativeCloudWriter::makeRoom(std::size_t bytes) {
    if (bytes <= capacity_ - used_)
        return;
    flush();
    if (bytes > capacity_) {
        capacity_ = bytes;
        buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
    }
}

void NativeCloudWriter::writeBuffer() {
    out_.write(buffer_.get(), static_cast<std::streamsize>(used_));
    used_ = 0;
    if (!out_)
        throw std::runtime_error("Cannot write native cloud (disk full?)");
}

} // namespace quelmar
