#include "driver/detail/native_writer.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace quelmar {

namespace fs = std::filesystem;

static_assert(std::endian::native == std::endian::little, "GSPC v2 records are written as in memory");

namespace {

constexpr std::size_t kBlockBytes = 4 << 20;
constexpr std::size_t kMaxBatchBytes = std::size_t{65536} * kNativeRecordBytes; // a visit's largest batch
// A record is stored as 16 bytes, the last of which the next record overwrites: the buffer holds
// one byte more than its records.
constexpr std::size_t kRecordSlack = 1;

// The three coordinates of a point travel together in the processor's 16-byte registers: they are
// converted, bounded and stored at once instead of one after another. The fourth float is 0 and
// is never stored.
using Double2 = double __attribute__((vector_size(16)));
using Float2 = float __attribute__((vector_size(8)));
using Float4 = float __attribute__((vector_size(16)));
using Int4 = std::int32_t __attribute__((vector_size(16)));

Float4 float4Of(const std::array<float, 3>& v) { return Float4{v[0], v[1], v[2], 0.0f}; }
std::array<float, 3> float3Of(Float4 v) { return {v[0], v[1], v[2]}; }

struct Extremes {
    Float4 low;
    Float4 high;
};

// Writes the batch's records from `record` on and folds their values into the extremes; false when
// a value is not finite, in which case the extremes are left as they were. Each point is converted
// exactly as (coordinate - centre) × scale in double, then rounded to float; the extremes keep
// the earlier of two equal values, as std::min and std::max do, so a zero keeps the sign it came with.
bool convertRecords(std::span<const Point> batch, char* record, const std::array<double, 3>& centre, double scale,
                    Extremes& extremes) {
    const Double2 centreXY = {centre[0], centre[1]};
    const Double2 centreZ = {centre[2], 0.0};
    const Double2 scale2 = {scale, scale};
    Float4 low = extremes.low, high = extremes.high;
    Int4 nan = {};
    for (const Point& point : batch) {
        Double2 xy;
        std::memcpy(&xy, &point.x, sizeof xy);
        const Double2 z = {point.z, 0.0};
        const Float4 v = __builtin_shufflevector(__builtin_convertvector((xy - centreXY) * scale2, Float2),
                                                 __builtin_convertvector((z - centreZ) * scale2, Float2), 0, 1, 2, 3);
        low = v < low ? v : low;
        high = v > high ? v : high;
        nan |= v != v;
        std::memcpy(record, &v, sizeof v);
        std::memcpy(record + 12, &point.color, 4); // red, green, blue: the low bytes; alpha is overwritten
        record += kNativeRecordBytes;
    }
    // An infinity shows as an extreme: the extremes start at the opposite infinities.
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    for (int axis = 0; axis < 3; ++axis)
        if (nan[axis] != 0 || low[axis] == -kInfinity || high[axis] == kInfinity)
            return false;
    extremes = {low, high};
    return true;
}

} // namespace

NativeCloudWriter::NativeCloudWriter(const fs::path& file, std::uint64_t expected, const std::array<double, 3>& centre,
                                     double metresPerUnit)
    : out_(file, std::ios::binary | std::ios::trunc), file_(file), expected_(expected), centre_(centre),
      metresPerUnit_(metresPerUnit) {
    if (!out_.is_open())
        throw std::runtime_error("Cannot create native cloud");
    capacity_ = kBlockBytes + kMaxBatchBytes;
    buffer_ = std::make_unique_for_overwrite<char[]>(capacity_ + kRecordSlack);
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
    Extremes extremes = {float4Of(min_), float4Of(max_)};
    if (!convertRecords(batch, buffer_.get() + used_, centre_, metresPerUnit_, extremes))
        throw std::runtime_error("Invalid native point coordinate");
    min_ = float3Of(extremes.low);
    max_ = float3Of(extremes.high);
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
        buffer_ = std::make_unique_for_overwrite<char[]>(capacity_ + kRecordSlack);
    }
}

void NativeCloudWriter::writeBuffer() {
    out_.write(buffer_.get(), static_cast<std::streamsize>(used_));
    used_ = 0;
    if (!out_)
        throw std::runtime_error("Cannot write native cloud (disk full?)");
}

} // namespace quelmar
