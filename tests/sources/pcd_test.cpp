/*
 * Exercises the PCD point-cloud reader through the shared test helpers. Each test builds a file
 * from pcdHeader plus ascii or binary records, then writes and reads it with readContent. It then
 * checks the points delivered, the total the header announced, the done count and the error text.
 * Cases cover how fields of each size and type map onto Point members, packed colours, COUNT above
 * one and skipped non-finite records. They also cover header validation order, keyword forms,
 * truncated or bad data, and polling for a stop.
 */
#include "reading.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <limits>

namespace {

using sources_testing::bytesOf;
using sources_testing::readContent;
using sources_testing::readUntilStopped;
using sources_testing::rgba;
using sources_testing::StoppedReading;
using testing_support::TempDir;

// The lines come in a fixed order ending with DATA and a newline. An empty counts argument leaves
// out the COUNT line, and dimensions is pasted in as given so tests can mix WIDTH, HEIGHT and
// POINTS lines freely.
std::string pcdHeader(const std::string& fields, const std::string& sizes, const std::string& types,
                      const std::string& counts, const std::string& dimensions, const std::string& data) {
    return "# .PCD v0.7\nVERSION 0.7\nFIELDS " + fields + "\nSIZE " + sizes + "\nTYPE " + types +
           (counts.empty() ? "" : "\nCOUNT " + counts) + "\n" + dimensions + "\nVIEWPOINT 0 0 0 1 0 0 0\nDATA " +
           data + "\n";
}

TEST(PcdReader, AsciiPackedFloatColour) {
    TempDir dir;
    // These bits are the packed colour R=255, G=128, B=0; printing with %.9g keeps enough digits
    // for the float to round-trip, so the reader can recover the same bits from ascii text.
    const float packed = std::bit_cast<float>(0x00FF8000u);
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(packed));
    const std::string file = pcdHeader("x y z rgb", "4 4 4 4", "F F F F", "1 1 1 1", "WIDTH 2\nHEIGHT 1\nPOINTS 2",
                                       "ascii") +
                             "1 2 3 " + text + "\n4 5 6 0\n";
    const auto reading = readContent(dir, "c.pcd", file);
    ASSERT_EQ(reading.error, "");
    ASSERT_EQ(reading.points.size(), 2u);
    EXPECT_EQ(reading.total, 2u);
    EXPECT_EQ(reading.points[0].x, 1);
    EXPECT_EQ(reading.points[0].color, rgba(255, 128, 0));
    EXPECT_EQ(reading.points[1].color, rgba(0, 0, 0));
}

TEST(PcdReader, BinaryFieldsOfEveryTypeMapToPointMembers) {
    TempDir dir;
    // F with size 8 or 4 is a double or a float; U2, U1 and I1 fill integer members, and normal_x
    // is read but mapped to nothing. Without COUNT each field holds one value, and without POINTS
    // the 2x1 grid gives the count.
    std::string file = pcdHeader("x y z intensity classification return_number rgb time normal_x", "8 8 4 2 1 1 4 8 4",
                                 "F F F U U I U F F", "", "WIDTH 2\nHEIGHT 1", "binary");
    for (int i = 0; i < 2; ++i) {
        // Each record is 8+8+4+2+1+1+4+8+4 = 40 bytes: x = 1.5+i, y, z, intensity 40000+i,
        // classification 6, return number 2, rgb word, time 99.5, normal_x.
        file += bytesOf(1.5 + i) + bytesOf(-2.25) + bytesOf(3.0f) + bytesOf(std::uint16_t(40000 + i)) + "\x06" +
                "\x02" + bytesOf(0x00102030u) + bytesOf(99.5) + bytesOf(0.5f);
    }
    const auto reading = readContent(dir, "b.pcd", file);
    ASSERT_EQ(reading.error, "");
    ASSERT_EQ(reading.points.size(), 2u);
    const quelmar::Point& p = reading.points[1];
    EXPECT_EQ(p.x, 2.5);
    EXPECT_EQ(p.y, -2.25);
    EXPECT_EQ(p.z, 3.0);
    EXPECT_EQ(p.intensity, 40001);
    EXPECT_EQ(p.classification, 6);
    EXPECT_EQ(p.returnNumber, 2);
    // The rgb word 0x00102030 unpacks from high to low as R=0x10, G=0x20, B=0x30.
    EXPECT_EQ(p.color, rgba(0x10, 0x20, 0x30));
    EXPECT_EQ(p.time, 99.5);
}

// Packed colours in float fields are taken from the file's bits, even when they spell a NaN.
TEST(PcdReader, PackedFloatColoursKeepTheFilesBits) {
    TempDir dir;
    // The same words are read under both field names, and the shared table gives a separate
    // expected colour for each name because the two unpack a word differently.
    for (const char* field : {"rgb", "rgba"}) {
        std::string file = pcdHeader(std::string("x y z ") + field, "4 4 4 4", "F F F F", "",
                                     "POINTS " + std::to_string(std::size(sources_testing::kPackedFloatColours)),
                                     "binary");
        for (const auto& colour : sources_testing::kPackedFloatColours)
            file += bytesOf(1.0f) + bytesOf(2.0f) + bytesOf(3.0f) + bytesOf(colour.word);
        const auto reading = readContent(dir, "c.pcd", file);
        ASSERT_EQ(reading.error, "");
        ASSERT_EQ(reading.points.size(), std::size(sources_testing::kPackedFloatColours));
        for (std::size_t i = 0; i < reading.points.size(); ++i) {
            const auto& colour = sources_testing::kPackedFloatColours[i];
            SCOPED_TRACE(std::string(field) + " " + std::to_string(colour.word));
            EXPECT_EQ(reading.points[i].color, std::string_view(field) == "rgb" ? colour.rgb : colour.rgba);
        }
    }
}

TEST(PcdReader, OnlyTheFirstValueOfAFieldWithCountAboveOneApplies) {
    TempDir dir;
    // Intensity has three values per record and only the first applies: 10.5 rounds to 11 and 0.4
    // to 0. The later 900, -7 and 1e9 are consumed without a range error, and the four "_" values
    // are read and dropped, so z still lands on 6.
    const std::string ascii = pcdHeader("x y z intensity _", "4 4 4 4 1", "F F F F U", "1 1 1 3 4", "POINTS 2", "ascii") +
                              "1 2 3 10.5 900 -7 1 2 3 4\n4 5 6 0.4 1e9 1e9 5 6 7 8\n";
    auto reading = readContent(dir, "d.pcd", ascii);
    ASSERT_EQ(reading.error, "");
    ASSERT_EQ(reading.points.size(), 2u);
    EXPECT_EQ(reading.points[0].intensity, 11);
    EXPECT_EQ(reading.points[1].intensity, 0);
    EXPECT_EQ(reading.points[1].z, 6);

    std::string binary = pcdHeader("x descriptor y z", "4 4 4 4", "F F F F", "1 4096 1 1", "POINTS 1", "binary");
    // The 4096-value descriptor, 16384 filler bytes, sits between x and y, and the reader must
    // step over all of it to reach y and z.
    binary += bytesOf(1.0f) + std::string(4096 * 4, '\x7F') + bytesOf(2.0f) + bytesOf(3.0f);
    reading = readContent(dir, "d.pcd", binary);
    ASSERT_EQ(reading.error, "");
    ASSERT_EQ(reading.points.size(), 1u);
    EXPECT_EQ(reading.points[0].z, 3.0);
}

TEST(PcdReader, RecordsWithoutFiniteCoordinatesAreSkippedButCounted) {
    TempDir dir;
    // POINTS 0 defers to the 64x48 grid, giving 3072 records. Records with x NaN (i%7==0) or z
    // infinite (i%11==0) are dropped from points but still counted in done; i=0 and i=77 fail both
    // tests.
    std::string file = pcdHeader("x y z", "4 4 4", "F F F", "1 1 1", "POINTS 0\nWIDTH 64\nHEIGHT 48", "binary");
    std::size_t finite = 0;
    for (int i = 0; i < 64 * 48; ++i) {
        const float x = i % 7 == 0 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(i);
        const float z = i % 11 == 0 ? std::numeric_limits<float>::infinity() : 1.0f;
        finite += (i % 7 != 0 && i % 11 != 0) ? 1 : 0;
        file += bytesOf(x) + bytesOf(0.0f) + bytesOf(z);
    }
    const auto reading = readContent(dir, "o.pcd", file);
    ASSERT_EQ(reading.error, "");
    EXPECT_EQ(reading.total, 3072u);
    EXPECT_EQ(reading.done, 3072u);
    EXPECT_EQ(reading.points.size(), finite);
    // In ascii the nan and -inf spellings are skipped the same way rather than raising errors, so
    // only the first of the three records survives.
    const auto ascii = readContent(dir, "o.pcd", pcdHeader("x y z", "4 4 4", "F F F", "", "POINTS 3", "ascii") +
                                                     "1 2 3\nnan 2 3\n4 -inf 6\n");
    EXPECT_EQ(ascii.error, "");
    EXPECT_EQ(ascii.points.size(), 1u);
    EXPECT_EQ(ascii.done, 3u);
}

TEST(PcdReader, SchemaFailuresInTheirOrder) {
    struct Case {
        std::string file;
        const char* error;
    };
    const auto header = [](const std::string& fields, const std::string& sizes, const std::string& types,
                           const std::string& counts, const std::string& data = "ascii",
                           const std::string& dimensions = "POINTS 1") {
        return pcdHeader(fields, sizes, types, counts, dimensions, data);
    };
    const char* compressed = "PCD requires DATA ascii or binary; re-export binary_compressed as binary first";
    // Each case must fail with its message while total stays 0, so header errors are raised before
    // any count is announced. Where a header breaks several rules, the earlier check in this order
    // wins: binary_compressed with too few sizes still gets the DATA message. The DATA value is
    // case-sensitive ("Binary" fails), and an empty value fails the same way.
    const Case cases[] = {
        {header("x y z", "4 4 4", "F F F", "", "binary_compressed"), compressed},
        {header("x y z", "4 4 4", "F F F", "", "Binary"), compressed},
        {header("x y z", "4 4", "F F", "1 1", "binary_compressed"), compressed},
        {"FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nDATA\n", compressed},
        {header("x y z rgb", "4 4 4", "F F F F", "1 1 1 1"), "Invalid PCD field schema"},
        {header("x y z", "4 4 4", "F F", ""), "Invalid PCD field schema"},
        {header("x y z", "4 4 four", "F F F", ""), "Invalid PCD field schema"},
        {"SIZE 4\nTYPE F\nDATA ascii\n", "Invalid PCD field schema"},
        {header("x y z", "4 4 4", "F F F", "1 1"), "Invalid PCD COUNT"},
        {header("x y z", "4 4 4", "F F F", "1 1 one"), "Invalid PCD COUNT"},
        {header("X Y Z", "4 4 4", "F F F", ""), "PCD requires x, y and z fields"},
        {header("x y z i", "4 4 4 8", "F F F I", ""), "Unsupported PCD scalar schema"},
        {header("x y z f", "4 4 4 2", "F F F F", ""), "Unsupported PCD scalar schema"},
        {header("x y z u", "4 4 4 3", "F F F U", ""), "Unsupported PCD scalar schema"},
        {header("x y z d", "4 4 4 8", "F F F D", ""), "Unsupported PCD scalar schema"},
        {header("x y z d", "4 4 4 4", "F F F F", "1 1 1 0"), "Unsupported PCD scalar schema"},
        {header("x y z d", "4 4 4 4", "F F F F", "1 1 1 4097"), "Unsupported PCD scalar schema"},
        {header("x y z", "4 4 4", "F F F", "3 1 1"), "PCD coordinates require COUNT 1"},
        {header("x y z", "4 4 4", "F F F", "", "ascii", "POINTS 0\nWIDTH 200000000000"), "Invalid PCD dimensions"},
        {header("x y z", "4 4 4", "F F F", "", "ascii", "WIDTH 100000\nHEIGHT 1000001"), "Invalid PCD dimensions"},
        {header("x y z", "4 4 4", "F F F", "", "ascii", "POINTS many"), "Invalid PCD dimensions"},
        {"VERSION 0.7\nFIELDS x y z\n", "Truncated point-cloud header"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto reading = readContent(dir, "s.pcd", c.file);
        EXPECT_EQ(reading.error, c.error);
        EXPECT_EQ(reading.total, 0u);
    }
}

TEST(PcdReader, PointCountComesFromPointsOrTheGrid) {
    TempDir dir;
    const auto read = [&](const std::string& dimensions, const std::string& data) {
        return readContent(dir, "n.pcd", pcdHeader("x y z", "4 4 4", "F F F", "", dimensions, "ascii") + data);
    };
    // A nonzero POINTS wins over the grid, even over a later oversized WIDTH that then raises no
    // error, so only 2 of the 3 records are read.
    auto reading = read("WIDTH 3\nHEIGHT 1\nPOINTS 2\nWIDTH 200000000000", "1 1 1 2 2 2 3 3 3\n");
    EXPECT_EQ(reading.error, "");
    EXPECT_EQ(reading.points.size(), 2u); // data after the last point is not read
    // POINTS 0 falls back to WIDTH*HEIGHT = 4.
    reading = read("WIDTH 2\nHEIGHT 2\nPOINTS 0", "1 1 1 2 2 2 3 3 3 4 4 4\n");
    EXPECT_EQ(reading.points.size(), 4u);
    // A zero HEIGHT gives an empty cloud and no error.
    reading = read("WIDTH 5\nHEIGHT 0", "");
    EXPECT_EQ(reading.error, "");
    EXPECT_EQ(reading.total, 0u);
    // The 1e11 grid is announced as the total, and the failure comes only when the first record is
    // missing.
    reading = read("WIDTH 100000\nHEIGHT 1000000", "");
    EXPECT_EQ(reading.total, 100000000000u);
    EXPECT_EQ(reading.error, "Truncated point record");
    // POINTS is not held to the grid's bound: 2^64-1 is announced, two records are read, and the
    // third fails.
    reading = read("POINTS 18446744073709551615", "1 2 3\n4 5 6\n");
    EXPECT_EQ(reading.total, 18446744073709551615u);
    EXPECT_EQ(reading.points.size(), 2u);
    EXPECT_EQ(reading.error, "Truncated point record");
}

TEST(PcdReader, HeaderKeywordForms) {
    TempDir dir;
    // FIELD for FIELDS, type letters run together, keywords appended twice, CRLF lines.
    const std::string file = "FIELD x y\r\nFIELDS z\r\nSIZE 4 4\r\nSIZE 4\r\nTYPE FF\r\nTYPE F\r\nWIDTH 1\r\n"
                             "fields q\r\nDATA ascii\r\n1 2 3\r\n";
    // Appended keyword lines accumulate into fields x y z, sizes 4 4 4 and types F F F. The
    // lowercase "fields q" line is not taken as a keyword, and WIDTH 1 alone gives one record.
    auto reading = readContent(dir, "k.pcd", file);
    ASSERT_EQ(reading.error, "");
    ASSERT_EQ(reading.points.size(), 1u);
    EXPECT_EQ(reading.points[0].z, 3);
    // 1023 lines may precede DATA; after 1024 the header gives up.
    std::string lines = "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nPOINTS 1\n";
    // Four schema lines plus 1019 comments (i = 4..1022) make 1023 lines before DATA.
    for (int i = 4; i < 1023; ++i)
        lines += "# comment\n";
    reading = readContent(dir, "k.pcd", lines + "DATA ascii\n1 2 3\n");
    EXPECT_EQ(reading.error, "");
    EXPECT_EQ(reading.points.size(), 1u);
    // One more blank line puts DATA out of reach, and the failure uses the DATA message rather
    // than a truncated-header one.
    reading = readContent(dir, "k.pcd", lines + "\nDATA ascii\n1 2 3\n");
    EXPECT_EQ(reading.error, "PCD requires DATA ascii or binary; re-export binary_compressed as binary first");
    // A DATA line at the very end of the file.
    reading = readContent(dir, "k.pcd", "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nDATA binary");
    EXPECT_EQ(reading.error, "");
    // With no POINTS or grid lines the count is zero, so an unterminated final DATA line still
    // reads cleanly.
    EXPECT_EQ(reading.points.size(), 0u);
}

TEST(PcdReader, DataFailures) {
    TempDir dir;
    const std::string binaryHeader = pcdHeader("x y z", "4 4 4", "F F F", "", "POINTS 3", "binary");
    // Three 12-byte records need 36 bytes, but 35 hold two whole records and a partial third,
    // which counts in neither points nor done.
    auto reading = readContent(dir, "f.pcd", binaryHeader + std::string(24 + 11, '\0'));
    EXPECT_EQ(reading.points.size(), 2u);
    EXPECT_EQ(reading.done, 2u);
    EXPECT_EQ(reading.error, "Truncated binary point record");
    // A bad value before the cut is reported first, as when the values are read one by one.
    const std::string cut = pcdHeader("x y z classification normal_x", "4 4 4 2 4", "F F F U F", "", "POINTS 2", "binary") +
                            std::string(18, '\0') + std::string(12, '\0') + bytesOf(std::uint16_t{256});
    reading = readContent(dir, "f.pcd", cut);
    EXPECT_EQ(reading.points.size(), 1u);
    EXPECT_EQ(reading.error, "Point attribute outside its integer range");
    const std::string asciiHeader = pcdHeader("x y z rgb", "4 4 4 4", "F F F U", "", "POINTS 2", "ascii");
    // The comma-joined text is a single whitespace-delimited token, and the message quotes it
    // whole.
    reading = readContent(dir, "f.pcd", asciiHeader + "1,2,3,4\n");
    EXPECT_EQ(reading.error, "Invalid numeric point field: 1,2,3,4");
    // A U4 rgb field accepts 0 but not 4294967296, which is one past the uint32 range.
    reading = readContent(dir, "f.pcd", asciiHeader + "1 2 3 0\n1 2 3 4294967296\n");
    EXPECT_EQ(reading.points.size(), 1u);
    EXPECT_EQ(reading.error, "Point attribute outside its integer range");
    // A token with no number at all surfaces the decimal parser's own message.
    reading = readContent(dir, "f.pcd", asciiHeader + "x 2 3 0\n");
    EXPECT_EQ(reading.error, "invalid stod argument");
}

TEST(PcdReader, PollsForAStopEvery4096Records) {
    TempDir dir;
    testing_support::writeFile(dir / "big.pcd", pcdHeader("x y z", "4 4 4", "F F F", "", "POINTS 5000", "binary") +
                                                    std::string(5000 * 12, '\0'));
    // The stop is honoured only at a poll, and the first poll comes after 4096 records, so seen
    // and done both halt at 4096 of the 5000.
    const StoppedReading reading = readUntilStopped(dir / "big.pcd");
    EXPECT_EQ(reading.seen, 4096u);
    EXPECT_EQ(reading.done, 4096u);
}

} // namespace
