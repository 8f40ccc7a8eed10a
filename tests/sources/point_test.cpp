/*
 * Unit tests for the point record and the helpers that readers use to fill it: the default Point,
 * the integer range check, the mapping of attribute names and kinds onto members, header line
 * splitting, and cancellation through Progress. The two helpers below wrap setPointAttribute so
 * that table-driven cases can compare either the thrown message or the filled point. Each test
 * builds its own Point or stream, so the tests share no state.
 */
#include "reading.h"
#include "sources/detail/attributes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

using quelmar::Point;
using sources_testing::rgba;

// This is the exact message for every range rejection, whether attributeInteger or
// setPointAttribute throws it.
constexpr const char* kOutOfRange = "Point attribute outside its integer range";

// Returns the message of the runtime_error thrown for the attribute, or an empty string when the
// attribute is accepted; any other exception type escapes and fails the test.
std::string attributeError(std::string_view name, double value, char kind) {
    Point point;
    try {
        quelmar::setPointAttribute(point, name, value, kind);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

Point withAttribute(std::string_view name, double value, char kind) {
    Point point;
    quelmar::setPointAttribute(point, name, value, kind);
    return point;
}

TEST(PointRecord, StartsFromTheDefaults) {
    const Point point;
    EXPECT_EQ(point.x, 0);
    EXPECT_EQ(point.y, 0);
    EXPECT_EQ(point.z, 0);
    EXPECT_EQ(point.color, 0xFFD6B983u);
    EXPECT_EQ(point.intensity, 0);
    EXPECT_EQ(point.classification, 0);
    EXPECT_EQ(point.returnNumber, 0);
    EXPECT_EQ(point.time, 0);
    // The colour's first three bytes in memory are red, green and blue.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&point.color);
    // These bytes are the little-endian storage of 0xFFD6B983: 0x83 is 131, 0xB9 is 185 and 0xD6
    // is 214, with alpha 0xFF last.
    EXPECT_EQ(bytes[0], 131);
    EXPECT_EQ(bytes[1], 185);
    EXPECT_EQ(bytes[2], 214);
    EXPECT_EQ(bytes[3], 255);
}

// Whole values from 0 up to the given maximum pass. Negative zero counts as 0, and the maximum
// itself is accepted, up to the full 32-bit range.
TEST(AttributeInteger, AcceptsWholeValuesWithinRange) {
    EXPECT_EQ(quelmar::attributeInteger(0, 255), 0u);
    EXPECT_EQ(quelmar::attributeInteger(-0.0, 255), 0u);
    EXPECT_EQ(quelmar::attributeInteger(255, 255), 255u);
    EXPECT_EQ(quelmar::attributeInteger(4294967295.0, 4294967295u), 4294967295u);
    // Each rejected value fails a different check: below zero, above the maximum, a fraction, a
    // tiny fraction, NaN and both infinities.
    const double rejected[] = {-1, 256, 12.5, 0.0000001, std::nan(""), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()};
    for (const double value : rejected) {
        SCOPED_TRACE(value);
        try {
            quelmar::attributeInteger(value, 255);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), kOutOfRange);
        }
    }
}

TEST(SetPointAttribute, AssignsNamedMembers) {
    EXPECT_EQ(withAttribute("x", -1.5, 'F').x, -1.5);
    EXPECT_EQ(withAttribute("y", 1e300, 'F').y, 1e300);
    EXPECT_TRUE(std::isnan(withAttribute("z", std::nan(""), 'F').z)); // coordinates are checked by the readers
    EXPECT_EQ(withAttribute("class", 7, 'U').classification, 7);
    EXPECT_EQ(withAttribute("classification", 255, 'I').classification, 255);
    EXPECT_EQ(withAttribute("return_number", 3, 'U').returnNumber, 3);
    EXPECT_EQ(withAttribute("gps_time", 12.25, 'F').time, 12.25);
    EXPECT_EQ(withAttribute("time", -3.5, 'F').time, -3.5);
}

TEST(SetPointAttribute, IgnoresUnknownAndDifferentlyCasedNames) {
    const Point defaults;
    // Name matching is exact and case-sensitive. Capitalised forms, letters other than the colour
    // shortcuts, prefixed names and the empty string all leave the point at its defaults without
    // throwing.
    for (const char* name : {"Intensity", "X", "a", "nx", "scalar_intensity", "RED", ""}) {
        SCOPED_TRACE(name);
        const Point point = withAttribute(name, 5, 'U');
        EXPECT_EQ(point.x, defaults.x);
        EXPECT_EQ(point.color, defaults.color);
        EXPECT_EQ(point.intensity, defaults.intensity);
    }
}

TEST(SetPointAttribute, ColourBytesScaleFloatsAndKeepOtherBytes) {
    struct Case {
        const char* name;
        double value;
        char kind;
        std::uint32_t color;
    };
    // Float values are fractions of 255, rounded and clamped: 0.5 gives 127.5, which rounds to
    // 128; 0.25 gives 63.75, which rounds to 64; 1.7 clamps to 255 and -0.2 to 0. Integer kinds
    // are stored as they are. Each case changes only its own byte.
    const Case cases[] = {
        {"red", 0.5, 'F', rgba(128, 185, 214)},  {"red", 1.7, 'F', rgba(255, 185, 214)},
        {"red", -0.2, 'F', rgba(0, 185, 214)},   {"r", 0.25, 'F', rgba(64, 185, 214)},
        {"green", 7, 'U', rgba(131, 7, 214)},    {"g", 0, 'I', rgba(131, 0, 214)},
        {"blue", 255, 'U', rgba(131, 185, 255)}, {"b", 1, 'U', rgba(131, 185, 1)},
        {"alpha", 128, 'U', rgba(131, 185, 214, 128)}, {"alpha", 0, 'F', rgba(131, 185, 214, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
        EXPECT_EQ(withAttribute(c.name, c.value, c.kind).color, c.color);
    }
}

TEST(SetPointAttribute, PackedColourWords) {
    // An rgb word holds red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7, so 16711680
    // (0xFF0000) is red 255. The rgb name keeps alpha at 255 even when the word's high byte is
    // set.
    EXPECT_EQ(withAttribute("rgb", 16711680, 'U').color, rgba(255, 0, 0));
    EXPECT_EQ(withAttribute("rgb", 0xFF102030u, 'U').color, rgba(0x10, 0x20, 0x30)); // alpha ignored
    // For rgba the high byte is alpha: 2147483648 + 255 is 0x800000FF, which gives blue 255 and
    // alpha 128.
    const Point withAlpha = withAttribute("rgba", 2147483648.0 + 255, 'U');
    EXPECT_EQ(withAlpha.color, rgba(0, 0, 255, 128));
    // A float field carries the word in its bit pattern.
    const float packed = std::bit_cast<float>(0x00FF8000u);
    EXPECT_EQ(withAttribute("rgb", packed, 'F').color, rgba(255, 128, 0));
    // Beyond the float range the word is that of an infinity, as IEEE rounding gives it.
    EXPECT_EQ(withAttribute("rgb", 1e39, 'F').color, rgba(0x80, 0, 0));
    // -1e300 narrows to negative infinity, 0xFF800000, and under rgba its top byte becomes alpha
    // 0xFF.
    EXPECT_EQ(withAttribute("rgba", -1e300, 'F').color, rgba(0x80, 0, 0, 0xFF));
    EXPECT_EQ(withAttribute("rgb", std::numeric_limits<float>::max(), 'F').color, rgba(0x7F, 0xFF, 0xFF));
    // The NaN narrows to the float bits 0x7FC00000, which give red 0xC0; the top byte is ignored
    // for rgb.
    EXPECT_EQ(withAttribute("rgb", std::nan(""), 'F').color, rgba(0xC0, 0, 0));
}

TEST(SetPointAttribute, IntensityRoundsHalfAwayFromZero) {
    // Intensity rounds halves away from zero before the range check, so -0.4 passes as 0. Unlike
    // the colour bytes, the 'U' kind still rounds 17.6 to 18.
    EXPECT_EQ(withAttribute("intensity", 12.5, 'F').intensity, 13);
    EXPECT_EQ(withAttribute("intensity", -0.4, 'F').intensity, 0);
    EXPECT_EQ(withAttribute("intensity", 65535.4, 'F').intensity, 65535);
    EXPECT_EQ(withAttribute("intensity", 17.6, 'U').intensity, 18);
}

TEST(SetPointAttribute, RejectsValuesOutsideTheMembersRange) {
    struct Case {
        const char* name;
        double value;
        char kind;
    };
    // Integer kinds reject fractions, but a float red is clamped, so only NaN fails it. Intensity
    // fails when rounding leaves 0 to 65535: -0.6 becomes -1 and 65535.5 becomes 65536.
    const Case cases[] = {
        {"red", 300, 'U'},           {"red", 12.5, 'U'},          {"green", -1, 'I'},
        {"red", std::nan(""), 'F'},  {"intensity", -0.6, 'F'},    {"intensity", 65535.5, 'F'},
        {"classification", 2.5, 'U'}, {"class", 256, 'U'},         {"return_number", -1, 'I'},
        {"rgb", 4294967296.0, 'U'},  {"rgba", 1.5, 'U'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
        EXPECT_EQ(attributeError(c.name, c.value, c.kind), kOutOfRange);
    }
}

std::string headerLineError(std::istream& in) {
    try {
        quelmar::readHeaderLine(in);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(ReadHeaderLine, SplitsLinesAndDropsOneCarriageReturn) {
    // Only one CR before the LF is dropped, so "next" keeps one. The last line without a line feed
    // is still returned, and the next call at end of stream throws.
    std::istringstream in("end_header\r\nnext\r\r\n\nlast", std::ios::binary);
    EXPECT_EQ(quelmar::readHeaderLine(in), "end_header");
    EXPECT_EQ(quelmar::readHeaderLine(in), "next\r");
    EXPECT_EQ(quelmar::readHeaderLine(in), "");
    EXPECT_EQ(quelmar::readHeaderLine(in), "last");
    EXPECT_EQ(headerLineError(in), "Truncated point-cloud header");
}

TEST(ReadHeaderLine, LeavesTheStreamAtTheByteAfterTheLineFeed) {
    // The bytes after the header's line feed must stay unread so the caller can read the body from
    // the very next byte.
    std::istringstream in(std::string("ply\n\x0A\x0D\x00", 7), std::ios::binary);
    EXPECT_EQ(quelmar::readHeaderLine(in), "ply");
    char body[3] = {};
    in.read(body, 3);
    EXPECT_EQ(std::string(body, 3), std::string("\x0A\x0D\x00", 3));
}

TEST(ReadHeaderLine, AcceptsLinesUpTo65536Characters) {
    // The limit leaves out the line feed: 65536 characters fit, and 65537 throw whether or not a
    // line feed follows.
    std::istringstream fits(std::string(65536, 'a') + "\nb", std::ios::binary);
    EXPECT_EQ(quelmar::readHeaderLine(fits).size(), 65536u);
    EXPECT_EQ(quelmar::readHeaderLine(fits), "b");
    std::istringstream tooLong(std::string(65537, 'a') + "\n", std::ios::binary);
    EXPECT_EQ(headerLineError(tooLong), "Point-cloud header line too long");
    std::istringstream tooLongAtEnd(std::string(65537, 'a'), std::ios::binary);
    EXPECT_EQ(headerLineError(tooLongAtEnd), "Point-cloud header line too long");
}

TEST(ReadHeaderLine, FailsOnEmptyOrFailedStreams) {
    std::istringstream empty("", std::ios::binary);
    EXPECT_EQ(headerLineError(empty), "Truncated point-cloud header");
    // A stream already in a failed state counts as truncated even though it still holds a complete
    // line.
    std::istringstream failed("ply\n", std::ios::binary);
    failed.setstate(std::ios::failbit);
    EXPECT_EQ(headerLineError(failed), "Truncated point-cloud header");
}

TEST(ReadHeaderLine, ReportsAFileThatCannotBeReadAsTruncated) {
    testing_support::TempDir dir;
    std::ifstream directory(dir.path(), std::ios::binary); // opens on Linux, every read then fails
    if (!directory.is_open())
        GTEST_SKIP() << "directories cannot be opened as files here";
    EXPECT_EQ(headerLineError(directory), "Truncated point-cloud header");
}

TEST(Progress, CancelsOnlyWhenAStopWasRequested) {
    quelmar::Progress progress;
    EXPECT_NO_THROW(progress.throwIfCancelled());
    std::stop_source stop;
    progress.stopToken = stop.get_token();
    EXPECT_NO_THROW(progress.throwIfCancelled());
    std::thread([&] { stop.request_stop(); }).join();
    try {
        progress.throwIfCancelled();
        ADD_FAILURE() << "not cancelled";
    } catch (const std::runtime_error&) {
        ADD_FAILURE() << "Cancelled must not be a runtime error";
    } catch (const quelmar::Cancelled& e) {
        EXPECT_STREQ(e.what(), "Operation cancelled");
    }
}

} // namespace
