// Estimates, in one pass and a few hundred kilobytes, how many cubes the thinning at each of a
// set of grids that share one unit would occupy: a HyperLogLog sketch per grid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quelmar::thinning_detail {

class OccupancySketch {
public:
    // One estimate per multiple of the shared unit; multiples are at least 1. A grid estimated at
    // more than enough cubes is no longer followed: its estimate stays above enough.
    OccupancySketch(std::span<const std::uint64_t> multiples, double enough);

    // A point, by its step indices in the shared unit.
    void add(std::int64_t x, std::int64_t y, std::int64_t z) noexcept;

    // The estimated count of distinct cubes of the grid, about 1% off (one standard error), or
    // some estimate above enough.
    double estimate(std::size_t grid) const;

private:
    static constexpr int kPrecision = 14; // 2^14 registers of one byte per grid
    static constexpr std::size_t kRegisters = std::size_t{1} << kPrecision;

    // A grid's cube indices are those of an earlier grid whose multiple divides its own (or the
    // step indices, source kStepIndices), divided by factor and rounded down.
    static constexpr std::size_t kStepIndices = static_cast<std::size_t>(-1);
    struct Derivation {
        std::size_t source;
        std::int64_t factor;
    };
    struct Cube {
        std::int64_t x;
        std::int64_t y;
        std::int64_t z;
        bool operator==(const Cube&) const = default;
    };

    std::vector<Derivation> derivations_;
    std::vector<Cube> cubes_;   // per grid, the last point's cube
    std::vector<char> changed_; // per grid, whether the last point's cube differs from the one before
    bool seenAny_ = false;
    std::vector<std::uint8_t> registers_;
    // Per grid, kept up to date as registers grow: the sum of 2^-register and the empty registers.
    std::vector<double> sums_;
    std::vector<std::size_t> zeros_;
    std::vector<char> followed_;
    double enough_;
    std::uint64_t points_ = 0;

    double estimateFrom(double sum, std::size_t zeros) const noexcept;
};

} // namespace quelmar::thinning_detail
