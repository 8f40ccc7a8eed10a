#include "thinning/detail/occupancy_sketch.h"

#include "thinning/detail/cells.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

namespace quelmar::thinning_detail {

namespace {

// Division rounded down. A 1-2-5 ladder's factors, 2 and 5, are written out as constants, which
// the compiler turns into a shift and a multiplication.
std::int64_t divideDown(std::int64_t value, std::int64_t factor) noexcept {
    switch (factor) {
    case 1:
        return value;
    case 2:
        return value >> 1; // arithmetic shift: rounds down
    case 5:
        return floorDiv(value, 5);
    default:
        return floorDiv(value, factor);
    }
}

} // namespace

OccupancySketch::OccupancySketch(std::span<const std::uint64_t> multiples, double enough)
    : cubes_(multiples.size()), changed_(multiples.size()), registers_(multiples.size() * kRegisters, 0),
      sums_(multiples.size(), static_cast<double>(kRegisters)), zeros_(multiples.size(), kRegisters),
      followed_(multiples.size(), 1), enough_(enough) {
    for (std::size_t grid = 0; grid < multiples.size(); ++grid) {
        Derivation derivation{kStepIndices, static_cast<std::int64_t>(multiples[grid])};
        for (std::size_t earlier = 0; earlier < grid; ++earlier)
            if (multiples[grid] % multiples[earlier] == 0 &&
                (derivation.source == kStepIndices || multiples[earlier] > multiples[derivation.source]))
                derivation = {earlier, static_cast<std::int64_t>(multiples[grid] / multiples[earlier])};
        derivations_.push_back(derivation);
    }
}

void OccupancySketch::add(std::int64_t x, std::int64_t y, std::int64_t z) noexcept {
    // A cube seen again changes no register. The point before was most often in the same cube of
    // every grid but the finest few, and a grid's cube can only change when the cube of the grid it
    // is derived from does.
    for (std::size_t grid = 0; grid < derivations_.size(); ++grid) {
        const Derivation& d = derivations_[grid];
        if (d.source != kStepIndices && !changed_[d.source]) {
            changed_[grid] = false;
            continue;
        }
        const Cube from = d.source == kStepIndices ? Cube{x, y, z} : cubes_[d.source];
        const Cube cube{divideDown(from.x, d.factor), divideDown(from.y, d.factor), divideDown(from.z, d.factor)};
        changed_[grid] = !seenAny_ || !(cube == cubes_[grid]);
        if (!changed_[grid])
            continue;
        cubes_[grid] = cube;
        if (!followed_[grid])
            continue;
        const std::uint64_t hash = hashCube(cube.x, cube.y, cube.z);
        const std::size_t reg = static_cast<std::size_t>(hash >> (64 - kPrecision));
        // Leading zeros of the remaining bits, plus one; a stop bit bounds the run.
        const auto rank = static_cast<std::uint8_t>(
            std::countl_zero((hash << kPrecision) | (std::uint64_t{1} << (kPrecision - 1))) + 1);
        std::uint8_t& held = registers_[grid * kRegisters + reg];
        if (rank > held) {
            sums_[grid] += std::ldexp(1.0, -rank) - std::ldexp(1.0, -held);
            zeros_[grid] -= held == 0 ? 1 : 0;
            held = rank;
        }
    }
    seenAny_ = true;
    // Registers only grow, and the estimate with them (but for a small step where it changes
    // method), so a grid once estimated above enough stays there and needs no more updates.
    if (++points_ % 4096 == 0)
        for (std::size_t grid = 0; grid < derivations_.size(); ++grid)
            if (followed_[grid] && estimateFrom(sums_[grid], zeros_[grid]) > enough_)
                followed_[grid] = 0;
}

double OccupancySketch::estimate(std::size_t grid) const {
    const std::uint8_t* registers = registers_.data() + grid * kRegisters;
    std::array<std::size_t, 66> ranks{}; // a rank is at most 64 - kPrecision + 1
    for (std::size_t i = 0; i < kRegisters; ++i)
        ++ranks[registers[i]];
    double sum = 0;
    for (std::size_t rank = 0; rank < ranks.size(); ++rank)
        sum += std::ldexp(static_cast<double>(ranks[rank]), -static_cast<int>(rank));
    return estimateFrom(sum, ranks[0]);
}

double OccupancySketch::estimateFrom(double sum, std::size_t zeros) const noexcept {
    const double m = static_cast<double>(kRegisters);
    const double alpha = 0.7213 / (1 + 1.079 / m);
    const double raw = alpha * m * m / sum;
    // Few cubes leave registers empty; counting the empty ones is the better estimate then.
    if (raw <= 2.5 * m && zeros > 0)
        return m * std::log(m / static_cast<double>(zeros));
    return raw;
}

} // namespace quelmar::thinning_detail
