// Number conversions of the point readers, with the results and failure messages of the C++
// library's stod and stoull in the C locale, at from_chars speed on ordinary input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quelmar::detail {

struct DecimalPrefix {
    double value = 0;
    std::size_t length = 0; // characters of the text that form the number
};

// The decimal floating-point number at the start of the text. Throws "invalid stod argument" when
// the text does not begin with a number and "stod argument out of range" when the number
// overflows or underflows a double. Infinities and not-a-number are accepted as spelled.
DecimalPrefix parseDecimalPrefix(std::string_view text);

// The unsigned decimal number at the start of the text; characters after it are ignored. Throws
// "invalid stoull argument" or "stoull argument out of range".
std::uint64_t parseUnsignedPrefix(std::string_view text);

} // namespace quelmar::detail
