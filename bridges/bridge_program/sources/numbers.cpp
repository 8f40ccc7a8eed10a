/*
 * Parses the number at the start of a text, with failures reported as std::runtime_error in the
 * messages std::stod and std::stoull use. A decimal goes through std::from_chars when that
 * consumes the whole text and yields zero, infinity or a normal value. Every other decimal goes
 * through strtod, which also reports how many characters it used. Unsigned integers go through
 * strtoull alone, and any trailing characters are ignored.
 */
#include "sources/detail/numbers.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

namespace quelmar::detail {

namespace {

// The C library's conversion decides every case the fast path leaves open: a leading sign '+',
// hexadecimal forms, subnormal results, ranges and trailing characters.
DecimalPrefix parseWithStrtod(std::string_view text) {
    // The copy supplies the terminating null that a string_view lacks.
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(copy.c_str(), &end);
    if (end == copy.c_str())
        throw std::runtime_error("invalid stod argument");
    if (errno == ERANGE)
        throw std::runtime_error("stod argument out of range");
    return {value, static_cast<std::size_t>(end - copy.c_str())};
}

} // namespace

DecimalPrefix parseDecimalPrefix(std::string_view text) {
    double value = 0;
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, value);
    const bool normalOrZero = value == 0 || !std::isfinite(value) ||
                              std::fabs(value) >= std::numeric_limits<double>::min();
    // For example, "+1" and "1e-310" (subnormal) both fall through to strtod.
    if (error == std::errc() && end == last && normalOrZero)
        return {value, text.size()};
    return parseWithStrtod(text);
}

std::uint64_t parseUnsignedPrefix(std::string_view text) {
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(copy.c_str(), &end, 10);
    if (end == copy.c_str())
        throw std::runtime_error("invalid stoull argument");
    if (errno == ERANGE)
        throw std::runtime_error("stoull argument out of range");
    return value;
}

} // namespace quelmar::detail
