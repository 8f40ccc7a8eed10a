// Numbers from outside, read by the same rules wherever they arrive: counts from manifests,
// process ids from session files, colour settings from export keys.
#include "input_limits/input_limits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using nlohmann::json;

TEST(JsonNumbers, EachRuleReadsEveryKindOfNumberTheSameWay) {
    constexpr std::optional<std::uint64_t> noCount;
    constexpr std::optional<std::int32_t> noInt;
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::string text;
        std::optional<std::uint64_t> count;
        std::optional<std::int32_t> int32;
        float single;
    };
    const std::vector<Case> cases = {
        {"0", 0u, 0, 0.0f},
        {"7", 7u, 7, 7.0f},
        {"-1", noCount, -1, -1.0f},
        {"-0.5", noCount, 0, -0.5f},
        {"2.9", 2u, 2, 2.9f},
        {"-2.9", noCount, -2, -2.9f},
        {"2147483647", 2147483647u, 2147483647, 2147483648.0f},
        {"2147483647.9", 2147483647u, 2147483647, 2147483648.0f},
        {"2147483648", 2147483648u, noInt, 2147483648.0f},
        {"-2147483648", noCount, std::numeric_limits<std::int32_t>::min(), -2147483648.0f},
        {"-2147483649", noCount, noInt, -2147483648.0f},
        // A 32-bit integer is never reached by wrapping: 2^32 + 5 is not 5.
        {"4294967301", 4294967301u, noInt, 4294967296.0f},
        {"4294967301.0", 4294967301u, noInt, 4294967296.0f},
        {"18446744073709551615", 18446744073709551615u, noInt, 18446744073709551616.0f},
        {"18446744073709551616", noCount, noInt, 18446744073709551616.0f},
        {"-9223372036854775808", noCount, noInt, -9223372036854775808.0f},
        {"1e300", noCount, noInt, inf},
        {"-1e300", noCount, noInt, -inf},
        {"3.4e38", noCount, noInt, 3.4e38f},
        {"3.5e38", noCount, noInt, inf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const json value = json::parse(c.text);
        EXPECT_EQ(quelmar::readCount(value), c.count);
        EXPECT_EQ(quelmar::readInt32(value), c.int32);
        EXPECT_EQ(quelmar::readFloat(value), c.single);
    }
}

// Numbers written for people and for fingerprints: as short as reads back the same double, in the
// C locale's notation whatever the user's locale.
TEST(JsonNumbers, ShortestTextReadsBackAsTheSameNumber) {
    const std::vector<std::pair<double, std::string>> cases = {
        {1, "1"},          {0.02, "0.02"},   {0.001, "0.001"},     {0.3048, "0.3048"}, {-12.5, "-12.5"},
        {1e-7, "1e-07"},   {1e21, "1e+21"},  {1200.0 / 3937.0, "0.3048006096012192"},
    };
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(quelmar::shortestText(value), text);
        EXPECT_EQ(std::stod(quelmar::shortestText(value)), value);
    }
}

TEST(JsonNumbers, ValuesThatAreNoNumberFailWithTheLibrarysTypeError) {
    for (const json& value : {json("12"), json(true), json(nullptr), json::array({1}), json::object({{"n", 1}})}) {
        SCOPED_TRACE(value.dump());
        EXPECT_THROW(quelmar::readCount(value), json::type_error);
        EXPECT_THROW(quelmar::readInt32(value), json::type_error);
        EXPECT_THROW(quelmar::readFloat(value), json::type_error);
    }
}

} // namespace
