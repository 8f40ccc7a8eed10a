// The arithmetic of cube indices that the thinner and the ladder's estimates share.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace quelmar::thinning_detail {

// The step index floor(coordinate / unit), when it is a whole number that fits in 64 bits. A
// coordinate that is not finite, or too far from the origin for the unit, has none.
inline bool stepIndex(double coordinate, double unit, std::int64_t& index) noexcept {
    const double steps = coordinate / unit;
    if (!(steps >= -0x1p63 && steps < 0x1p63))
        return false;
    // Rounded towards zero, then down for a negative fraction: floor without a call to the library
    // (the baseline x86-64 instruction set has no rounding instruction). Below 2^52 in magnitude the
    // truncated value converts back exactly; above, steps is a whole number already.
    const auto truncated = static_cast<std::int64_t>(steps);
    index = truncated - (steps < static_cast<double>(truncated) ? 1 : 0);
    return true;
}

// 1 / unit when multiplying by it can stand in for dividing by unit (see below), else NaN.
inline double stepInverse(double unit) noexcept {
    const double inverse = 1 / unit;
    return inverse >= 0x1p-1022 && inverse < 0x1p1023 ? inverse : std::nan("");
}

// The same step index as stepIndex, faster: a division costs many times a multiplication. The
// product coordinate × inverse is within 3 units in the last place of the quotient
// coordinate / unit (one rounding each for the inverse, the product and the quotient), so when it
// lies farther than 4 of its own units in the last place from every whole number both round down
// to the same one. Near a whole number, and for products too large for the bound or not finite,
// the division decides. (A product too small for the bound to hold is below 1 in magnitude: for a
// positive one both round down to 0, and a negative one lies within 1 unit in the last place of
// -1 + 1, so the division decides it.)
inline bool fastStepIndex(double coordinate, double unit, double inverse, std::int64_t& index) noexcept {
    const double product = coordinate * inverse;
    if (std::abs(product) < 0x1p51) {
        const auto truncated = static_cast<std::int64_t>(product);
        const std::int64_t down = truncated - (product < static_cast<double>(truncated) ? 1 : 0);
        const double above = product - static_cast<double>(down); // exact
        const double margin = std::abs(product) * 0x1p-50;
        if (above > margin && 1 - above > margin) {
            index = down;
            return true;
        }
    }
    return stepIndex(coordinate, unit, index);
}

// Whether stepIndex(coordinate, unit) lies in [low, low + count), low and count whole numbers
// below 2^51 in magnitude, by the same bound as fastStepIndex: only a product within 4 units in the
// last place of an end of the range asks the division.
inline bool stepWithin(double coordinate, double unit, double inverse, double low, double count) noexcept {
    const double offset = coordinate * inverse - low;
    const double margin = std::abs(coordinate * inverse) * 0x1p-50;
    if (offset > margin && count - offset > margin)
        return true;
    if (offset < -margin || offset - count > margin)
        return false;
    std::int64_t index;
    return stepIndex(coordinate, unit, index) && static_cast<double>(index) >= low &&
           static_cast<double>(index) < low + count;
}

// a / b rounded towards minus infinity, for b > 0.
inline std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept {
    const std::int64_t quotient = a / b;
    return quotient - (a % b < 0 ? 1 : 0);
}

inline std::uint64_t mixBits(std::uint64_t h) noexcept {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// A 64-bit hash of a cube index whose high and low halves are both well mixed: the table takes
// its position from one and its tag from the other, the estimates their register and rank.
inline std::uint64_t hashCube(std::int64_t x, std::int64_t y, std::int64_t z) noexcept {
    const std::uint64_t h = static_cast<std::uint64_t>(x) * 0x9e3779b97f4a7c15ULL ^
                            std::rotl(static_cast<std::uint64_t>(y) * 0xc2b2ae3d27d4eb4fULL, 21) ^
                            std::rotl(static_cast<std::uint64_t>(z) * 0x165667b19e3779f9ULL, 42);
    return mixBits(h);
}

// Asks for the memory at the address ahead of its use.
inline void prefetch(const void* address) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

// The runtime error for a point without a cube index at a spacing.
[[noreturn]] void throwNoCube(double x, double y, double z, double unit, double spacing);

// The runtime error for passes over a cloud that did not see the same points.
[[noreturn]] void throwPointsChanged();

} // namespace quelmar::thinning_detail
