/*
 * Reads numbers from parsed JSON by the rules the header states, checking each JSON number kind on
 * its own so that no conversion wraps or overflows.
 */
#include "input_limits/input_limits.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace quelmar {

using nlohmann::json;

std::optional<std::uint64_t> readCount(const json& value) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const std::int64_t number = value.get<std::int64_t>();
        return number < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(number));
    }
    // A fraction or a large number parsed as a double lands here; NaN fails both comparisons below
    // and is no count.
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The bound is 2^64 exactly as a double, so any double below it truncates into range.
        if (number >= 0 && number < 18446744073709551616.0)
            return static_cast<std::uint64_t>(number);
        return std::nullopt;
    }
    // Any value that is no number throws the library's type error here.
    return value.get<std::uint64_t>();
}

std::optional<std::int32_t> readInt32(const json& value) {
    // Every 64-bit integer near the 32-bit limits is exact as a double, so one comparison serves
    // integers and fractions alike.
    const double number = value.get<double>();
    // Written as a negated range, so NaN is refused too; -2147483648.9 lies above -2147483649.0
    // and truncates to -2147483648.
    if (!(number > std::numeric_limits<std::int32_t>::min() - 1.0 &&
          number < std::numeric_limits<std::int32_t>::max() + 1.0))
        return std::nullopt;
    return static_cast<std::int32_t>(number);
}

float readFloat(const json& value) {
    const double number = value.get<double>();
    // A double of 1e39 exceeds float's largest value and becomes +infinity; a cast alone would not
    // be defined for it.
    if (std::abs(number) > std::numeric_limits<float>::max())
        return number > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return static_cast<float>(number);
}

std::string shortestText(double value) {
    std::array<char, 32> text{};
    // With no format given, to_chars writes the shortest text that reads back as the same double,
    // and 32 chars hold any such text.
    const std::to_chars_result result = std::to_chars(text.data(), text.data() + text.size(), value);
    return std::string(text.data(), result.ptr);
}

} // namespace quelmar
