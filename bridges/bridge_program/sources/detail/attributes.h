// The attribute helpers the readers share.
#pragma once

#include "point_core/point.h"

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

namespace quelmar {

// The value as an integer when it is finite, whole and within 0..maximum; otherwise throws
// "Point attribute outside its integer range".
std::uint32_t attributeInteger(double value, std::uint32_t maximum);

// Stores a named field value into the point. kind is the field's scalar kind: 'F' for floating
// point, 'I' or 'U' for integers. Unknown names are ignored.
void setPointAttribute(Point& point, std::string_view name, double value, char kind);

// The next header line of a PLY or PCD file, without its line feed and a final carriage return.
std::string readHeaderLine(std::istream& in);

} // namespace quelmar
