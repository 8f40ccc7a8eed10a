// The GSPC v2 writer that every native cloud goes through, whether its points come from a Selvox
// project or from a point file. Only the driver and its tests include this.
#pragma once

#include "point_core/point.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <span>

namespace quelmar {

inline constexpr std::size_t kNativeHeaderBytes = 32;
inline constexpr std::size_t kNativeRecordBytes = 15;
inline constexpr std::uint64_t kMaxNativePoints = 4294967295u;

// Writes GSPC v2 records relative to the anchor, in metres: (coordinate - centre) × metresPerUnit
// as float, then the colour's red, green and blue. Records gather in one reused buffer and go to
// the file in large sequential blocks, so the file system sees a few big writes instead of one
// per batch.
class NativeCloudWriter {
public:
    NativeCloudWriter(const std::filesystem::path& file, std::uint64_t expected, const std::array<double, 3>& centre,
                      double metresPerUnit);
    // A failed transfer leaves the records converted so far in the file, as an unbuffered writer
    // would have; the header's bounds stay zero, so nothing takes the file for a finished one.
    ~NativeCloudWriter();

    NativeCloudWriter(const NativeCloudWriter&) = delete;
    NativeCloudWriter& operator=(const NativeCloudWriter&) = delete;

    // Fails with "Source cloud point count changed", and removes the file, when the batch would
    // take the count past the expected one.
    void writeBatch(std::span<const Point> batch);
    // Writes the records still gathered.
    void flush();
    // Rewrites the header's bounds with the extremes of the stored records.
    void finish();

    std::uint64_t count() const noexcept { return count_; }

private:
    void discard() noexcept;
    // Makes room for the bytes after the gathered ones, writing those first when they would not fit.
    void makeRoom(std::size_t bytes);
    void writeBuffer();

    static constexpr float kInfinity = std::numeric_limits<float>::infinity();

    std::ofstream out_;
    std::filesystem::path file_;
    std::uint64_t expected_;
    std::array<double, 3> centre_;
    double metresPerUnit_;
    // Not zeroed when made: every byte is written with a record before it is used, and zeroing
    // it first took a quarter of the time spent converting records.
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    // The extremes of the stored float values; folding them as floats gives the same extremes as
    // widening each to double first, since widening keeps the order.
    std::array<float, 3> min_{kInfinity, kInfinity, kInfinity};
    std::array<float, 3> max_{-kInfinity, -kInfinity, -kInfinity};
    std::uint64_t count_ = 0;
};

} // namespace quelmar
