/*
 * Checks the two prefix parsers against the C library. parseDecimalPrefix must use exactly as many
 * characters as strtod and give the same bits, both on a fixed list of awkward forms and on random
 * doubles. It must also throw runtime_errors with the stod-style messages. parseUnsignedPrefix is
 * checked on leading digits and on the 64-bit limit. The helpers turn a throw into its message so
 * cases compare as strings, with an empty string meaning the parse succeeded.
 */
#include "sources/detail/numbers.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>

namespace {

using quelmar::detail::parseDecimalPrefix;
using quelmar::detail::parseUnsignedPrefix;

// Only runtime_error is caught; any other exception type passes through to the test.
std::string decimalError(std::string_view text) {
    try {
        parseDecimalPrefix(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// What the C library makes of the text: its value and how many characters it used.
std::pair<double, std::size_t> strtodPrefix(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The distance from the start to end is the count strtod consumed, so text it cannot read at
    // all gives 0.
    return {value, static_cast<std::size_t>(end - text.c_str())};
}

TEST(DecimalNumbers, AgreeWithTheCLibraryOnEveryForm) {
    // The list covers signs, bare fractions, dangling exponents ("1e" uses only "1"), hex forms,
    // infinity and NaN spellings, the largest double, the smallest normal double, long digit runs
    // and text trailing the number.
    const char* texts[] = {"0",     "-0",       "+1.5",   ".5",         "5.",          "1e2",     "-2.5E-1",
                           "1e",    "1e+",      "3abc",   "1,5",        "0x10",        "0x1p3",   "inf",
                           "-INF",  "Infinity", "nan",    "NaN(123)",   "1.7976931348623157e308",
                           "2.2250738585072014e-308", "0e-99999", "123456789012345678901234567890",
                           "0.1",   "289814.15", "-.0",   "+.5e1",      "1..2",        "1e5x",    "00012"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const auto [expected, length] = strtodPrefix(text);
        const auto number = parseDecimalPrefix(text);
        EXPECT_EQ(number.length, length);
        // NaNs are compared only with isnan because their payload bits may differ; every other
        // value must match bit for bit, so 0 and -0 are told apart.
        if (std::isnan(expected))
            EXPECT_TRUE(std::isnan(number.value));
        else
            EXPECT_EQ(std::bit_cast<std::uint64_t>(number.value), std::bit_cast<std::uint64_t>(expected));
    }
}

TEST(DecimalNumbers, MatchTheCLibraryBitForBitOnRandomValues) {
    // The fixed seed makes the 20000 cases the same on every run.
    std::mt19937_64 random(42);
    std::uniform_int_distribution<std::uint64_t> bits;
    const char* formats[] = {"%.17g", "%.3f", "%.9e", "%.6g"};
    char text[64];
    for (int i = 0; i < 20000; ++i) {
        const double value = std::bit_cast<double>(bits(random));
        // Nonzero values below 2.3e-308 are skipped because that range includes the subnormals,
        // which the parser reports as out of range (see "2e-310" below).
        if (!std::isfinite(value) || (value != 0 && std::fabs(value) < 2.3e-308))
            continue;
        // The formats cycle with i through full precision, fixed, scientific and short general
        // forms, and the whole printed text must be consumed.
        std::snprintf(text, sizeof text, formats[i % 4], value);
        const auto number = parseDecimalPrefix(text);
        ASSERT_EQ(number.length, std::string_view(text).size()) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(number.value), std::bit_cast<std::uint64_t>(std::strtod(text, nullptr)))
            << text;
    }
}

TEST(DecimalNumbers, FailWithTheStodMessages) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Empty text, a lone sign, a doubled sign and a lone dot or exponent are invalid; overflow,
    // underflow to zero and landing in the subnormal range are out of range.
    const Case cases[] = {
        {"abc", "invalid stod argument"},       {"", "invalid stod argument"},
        {"-", "invalid stod argument"},         {"+-1", "invalid stod argument"},
        {".", "invalid stod argument"},         {"e5", "invalid stod argument"},
        {"1e400", "stod argument out of range"}, {"-1e400", "stod argument out of range"},
        {"1e-400", "stod argument out of range"}, {"2e-310", "stod argument out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decimalError(c.text), c.error);
    }
}

std::string unsignedError(std::string_view text) {
    try {
        parseUnsignedPrefix(text);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(UnsignedNumbers, ReadTheLeadingDigits) {
    // Parsing stops at the dot, so "3.0" gives 3; 2^64-1 is the largest accepted value, and one
    // more overflows.
    EXPECT_EQ(parseUnsignedPrefix("3.0"), 3u);
    EXPECT_EQ(parseUnsignedPrefix("18446744073709551615"), 18446744073709551615u);
    EXPECT_EQ(parseUnsignedPrefix("12abc"), 12u);
    EXPECT_EQ(unsignedError("abc"), "invalid stoull argument");
    EXPECT_EQ(unsignedError("18446744073709551616"), "stoull argument out of range");
}

} // namespace
