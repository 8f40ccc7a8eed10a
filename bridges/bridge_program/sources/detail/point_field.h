// Point members addressed by field name, resolved once per file so that hot loops do not compare
// names for every value.
#pragma once

#include "sources/point.h"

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

// Stores the value into the member, with the rules of setPointAttribute.
void setPointField(Point& point, PointField field, double value, char kind);

} // namespace quelmar::detail
