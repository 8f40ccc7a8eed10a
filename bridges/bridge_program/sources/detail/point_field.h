// Point members addressed by field name, resolved once per file so that hot loops do not compare
// names for every value.
#pragma once

#include "sources/detail/attributes.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace quelmar::detail {

enum class PointField : std::uint8_t {
    Ignored,
    X,
    Y,
    Z,
    Red,
    Green,
    Blue,
    Alpha,
    Rgb,
    Rgba,
    Intensity,
    Classification,
    ReturnNumber,
    Time,
};

// The member a field name addresses; Ignored for names the point has no member for.
PointField pointFieldNamed(std::string_view name) noexcept;

// A float field may hold a packed colour word, and with alpha 127 or 255 and red of 128 or more
// that word is a NaN or an infinity as a float; some are signalling NaNs, which the processor's
// float-double conversions turn quiet by setting a bit of the red byte. These two conversions carry a NaN's bits through a double
// unchanged, and are the ordinary conversions for every other value.
inline double widenFloat(std::uint32_t bits) noexcept {
    if ((bits & 0x7F800000u) != 0x7F800000u || (bits & 0x007FFFFFu) == 0)
        return static_cast<double>(std::bit_cast<float>(bits));
    const std::uint64_t sign = std::uint64_t{bits >> 31} << 63;
    return std::bit_cast<double>(sign | 0x7FF0000000000000u | std::uint64_t{bits & 0x007FFFFFu} << 29);
}

inline std::uint32_t narrowToFloatBits(double value) noexcept {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    const std::uint32_t sign = static_cast<std::uint32_t>(bits >> 32) & 0x80000000u;
    if (std::isnan(value)) {
        const std::uint32_t payload = static_cast<std::uint32_t>(bits >> 29) & 0x007FFFFFu;
        return sign | 0x7F800000u | (payload != 0 ? payload : 0x00400000u);
    }
    // From here on, as IEEE rounding to nearest does it; the cast alone is undefined out of range.
    if (std::fabs(value) >= 0x1.ffffffp+127)
        return sign | 0x7F800000u;
    return std::bit_cast<std::uint32_t>(static_cast<float>(value));
}

// Stores the value into the member, with the rules of setPointAttribute.
void setPointField(Point& point, PointField field, double value, char kind);

} // namespace quelmar::detail
