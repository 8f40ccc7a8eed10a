/*
 * Exercises the PLY reader through the shared helpers. plyHeader wraps element and property lines
 * in the signature, format and end_header; tests then append ascii tokens or raw bytes, and
 * readContent reports points, total, done and error. Cases cover every scalar type in both byte
 * orders, colour scaling and packed colours, skipped faces and list properties. They also cover
 * limits on list counts and header length, header and value errors, stop polling per vertex and
 * inside lists, and exceptions thrown from the sink.
 */
#include "reading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using sources_testing::bytesOf;
using sources_testing::readContent;
using sources_testing::readUntilStopped;
using sources_testing::rgba;
using sources_testing::StoppedReading;
using testing_support::TempDir;

// A header for the format with the given element and property lines.
std::string plyHeader(const std::string& format, const std::string& elements) {
    // The version is always 1.0 here; the header failures below show that other versions are
    // refused.
    return "ply\nformat " + format + " 1.0\n" + elements + "end_header\n";
}

// Three float coordinates make 12 bytes per binary vertex; most tests reuse this.
const std::string kFloatXyz = "property float x\nproperty float y\nproperty float z\n";

TEST(PlyReader, ReadsBinaryLittleEndianVerticesWithColours) {
    TempDir dir;
    std::string file = plyHeader("binary_little_endian", "element vertex 2\n" + kFloatXyz +
                                                             "property uchar red\nproperty uchar green\n"
                                                             "property uchar blue\n");
    // Each vertex is 15 bytes: three floats, then red, green and blue bytes. The explicit length
    // keeps the zero byte that a C string would stop at.
    file += bytesOf(1.5f) + bytesOf(-2.0f) + bytesOf(3.25f) + std::string("\x0A\x0D\x00", 3);
    file += bytesOf(4.0f) + bytesOf(5.0f) + bytesOf(6.0f) + "\xFF\x80\x01";
    const auto reading = readContent(dir, "c.ply", file);
    ASSERT_EQ(reading.error, "");
    ASSERT_EQ(reading.points.size(), 2u);
    EXPECT_EQ(reading.total, 2u);
    EXPECT_EQ(reading.done, 2u);
    EXPECT_EQ(reading.points[0].x, 1.5);
    EXPECT_EQ(reading.points[0].y, -2.0);
    EXPECT_EQ(reading.points[0].z, 3.25);
    EXPECT_EQ(reading.points[0].color, rgba(10, 13, 0));
    EXPECT_EQ(reading.points[1].color, rgba(255, 128, 1));
    // With no intensity property, intensity stays at 0.
    EXPECT_EQ(reading.points[1].intensity, 0);
}

TEST(PlyReader, FloatColoursScaleFromZeroToOne) {
    TempDir dir;
    std::string file = plyHeader("binary_little_endian", "element vertex 1\n" + kFloatXyz +
                                                             "property float red\nproperty float green\n"
                                                             "property float blue\n");
    // Float channels are scaled to 0..255 and clamped: 0.5 gives 128, 1.7 clamps to 255 and -0.2
    // to 0.
    file += bytesOf(0.0f) + bytesOf(0.0f) + bytesOf(0.0f) + bytesOf(0.5f) + bytesOf(1.7f) + bytesOf(-0.2f);
    const auto reading = readContent(dir, "c.ply", file);
    ASSERT_EQ(reading.error, "");
    ASSERT_EQ(reading.points.size(), 1u);
    EXPECT_EQ(reading.points[0].color, rgba(128, 255, 0));
}

// Every scalar type, each holding -2 (or its unsigned bit pattern), in both byte orders.
TEST(PlyReader, DecodesEveryScalarTypeInBothByteOrders) {
    struct Type {
        const char* name;
        std::string littleEndian;
        double expected;
    };
    // Big-endian files reverse these little-endian bytes. int8 holds 0x80 to show it is read as
    // signed -128, while the unsigned types read the same bytes as 254, 65534 and 4294967294.
    const Type types[] = {
        {"char", "\xFE", -2},
        {"int8", "\x80", -128},
        {"uchar", "\xFE", 254},
        {"short", "\xFE\xFF", -2},
        {"ushort", "\xFE\xFF", 65534},
        {"int", "\xFE\xFF\xFF\xFF", -2},
        {"uint32", "\xFE\xFF\xFF\xFF", 4294967294.0},
        {"float", bytesOf(-2.5f), -2.5},
        {"double", bytesOf(-1e300), -1e300},
        {"float64", bytesOf(0.1), 0.1},
    };
    TempDir dir;
    for (const Type& type : types) {
        for (const bool bigEndian : {false, true}) {
            SCOPED_TRACE(std::string(type.name) + (bigEndian ? " big" : " little"));
            std::string value = type.littleEndian;
            if (bigEndian)
                value.assign(value.rbegin(), value.rend());
            const std::string format = bigEndian ? "binary_big_endian" : "binary_little_endian";
            // x takes the type under test while y and z are single bytes 1 and 2, so a wrong width
            // for x would shift y and z.
            std::string file = plyHeader(format, "element vertex 1\nproperty " + std::string(type.name) +
                                                     " x\nproperty uchar y\nproperty uchar z\n");
            file += value + "\x01\x02";
            const auto reading = readContent(dir, "t.ply", file);
            ASSERT_EQ(reading.error, "");
            ASSERT_EQ(reading.points.size(), 1u);
            EXPECT_EQ(reading.points[0].x, type.expected);
            EXPECT_EQ(reading.points[0].y, 1);
            EXPECT_EQ(reading.points[0].z, 2);
        }
    }
}

TEST(PlyReader, AsciiRecordsAreTokensInAnyLayout) {
    TempDir dir;
    const std::string file = plyHeader("ascii", "element vertex 3\n" + kFloatXyz + "property uchar intensity\n") +
                             "1 2 3 4 +13.5 .25\n5. 6\r\n\t-0 7 8 9 the rest is not read\n";
    const auto reading = readContent(dir, "a.ply", file);
    ASSERT_EQ(reading.error, "");
    ASSERT_EQ(reading.points.size(), 3u);
    EXPECT_EQ(reading.points[1].x, 13.5);
    EXPECT_EQ(reading.points[1].y, 0.25);
    EXPECT_EQ(reading.points[1].z, 5.0);
    EXPECT_EQ(reading.points[1].intensity, 6);
    // "-0" keeps its sign bit.
    EXPECT_TRUE(std::signbit(reading.points[2].x));
    EXPECT_EQ(reading.points[2].intensity, 9);
}

TEST(PlyReader, MeshFacesAndOtherElementsAreSkipped) {
    TempDir dir;
    // Vertices from both vertex elements are read, three in all, while the face element between
    // them is stepped over.
    std::string file = plyHeader("binary_little_endian", "element vertex 2\n" + kFloatXyz +
                                                             "element face 2\nproperty list uchar int vertex_indices\n"
                                                             "property uchar flags\n"
                                                             "element vertex 1\n" + kFloatXyz);
    file += bytesOf(1.0f) + bytesOf(1.0f) + bytesOf(1.0f) + bytesOf(2.0f) + bytesOf(2.0f) + bytesOf(2.0f);
    // The first face has count 3, indices 0 1 2 as 4-byte ints and flags 7; the second face has
    // count 0 and flags 9, so an empty list still consumes its count byte.
    file += "\x03" + bytesOf(0) + bytesOf(1) + bytesOf(2) + "\x07";
    file += std::string("\x00\x09", 2);
    file += bytesOf(3.0f) + bytesOf(3.0f) + bytesOf(3.0f) + "bytes after the last record are not read";
    const auto reading = readContent(dir, "m.ply", file);
    ASSERT_EQ(reading.error, "");
    ASSERT_EQ(reading.points.size(), 3u);
    EXPECT_EQ(reading.total, 3u);
    EXPECT_EQ(reading.points[2].x, 3.0);
}

TEST(PlyReader, ListPropertiesInsideVerticesAreReadAndDropped) {
    TempDir dir;
    const std::string file = plyHeader("ascii", "element vertex 2\nproperty float x\n"
                                                "property list uchar float junk\nproperty float y\nproperty float z\n") +
                             "1 2 9 9 2 3\n4 0 5 6\n";
    const auto reading = readContent(dir, "l.ply", file);
    ASSERT_EQ(reading.error, "");
    ASSERT_EQ(reading.points.size(), 2u);
    EXPECT_EQ(reading.points[0].y, 2);
    EXPECT_EQ(reading.points[1].x, 4);
    EXPECT_EQ(reading.points[1].z, 6);
}

TEST(PlyReader, ListCountsAreLimited) {
    TempDir dir;
    const std::string header = plyHeader("binary_little_endian", "element vertex 1\n" + kFloatXyz +
                                                                     "element face 1\nproperty list uint uchar v\n");
    const std::string vertex = bytesOf(1.0f) + bytesOf(2.0f) + bytesOf(3.0f);
    // The list-count limit is 10000000: one more is rejected as out of range, the limit itself
    // passes and then runs out of data, and a count of 3 reads "abc".
    auto reading = readContent(dir, "f.ply", header + vertex + bytesOf(10000001u));
    EXPECT_EQ(reading.points.size(), 1u);
    EXPECT_EQ(reading.error, "Point attribute outside its integer range");
    reading = readContent(dir, "f.ply", header + vertex + bytesOf(10000000u) + "abc");
    EXPECT_EQ(reading.error, "Truncated binary point record");
    reading = readContent(dir, "f.ply", header + vertex + bytesOf(3u) + "abc");
    EXPECT_EQ(reading.error, "");
    // A signed count type must still hold a non-negative whole number, so -1 and 1.5 both fail as
    // out of range.
    const std::string signedCount = plyHeader("ascii", "element vertex 1\n" + kFloatXyz +
                                                           "element face 1\nproperty list int uchar v\n");
    EXPECT_EQ(readContent(dir, "f.ply", signedCount + "1 2 3 -1\n").error, "Point attribute outside its integer range");
    EXPECT_EQ(readContent(dir, "f.ply", signedCount + "1 2 3 1.5 0\n").error,
              "Point attribute outside its integer range");
}

TEST(PlyReader, ATruncatedBodyFailsAfterTheCompleteVertices) {
    TempDir dir;
    std::string file = plyHeader("binary_big_endian", "element vertex 3\n" + kFloatXyz);
    // Vertices are 12 bytes; the 30 bytes hold two whole vertices and 6 bytes of a third.
    file += std::string(24, '\0') + std::string(6, '\0');
    const auto binary = readContent(dir, "t.ply", file);
    EXPECT_EQ(binary.points.size(), 2u);
    EXPECT_EQ(binary.total, 3u);
    EXPECT_EQ(binary.done, 2u);
    EXPECT_EQ(binary.error, "Truncated binary point record");
    // A bad value before the cut is reported first, as when the values are read one by one.
    std::string badThenCut = plyHeader("binary_little_endian",
                                       "element vertex 2\n" + kFloatXyz + "property short red\nproperty uchar green\n");
    // Vertices are 15 bytes (12, a short and a uchar). The second vertex's red of 300 is reported
    // as out of range before its missing green byte is noticed.
    badThenCut += std::string(15, '\0') + std::string(12, '\0') + bytesOf(std::int16_t{300});
    const auto attribute = readContent(dir, "t.ply", badThenCut);
    EXPECT_EQ(attribute.points.size(), 1u);
    EXPECT_EQ(attribute.error, "Point attribute outside its integer range");
    // The second ascii vertex stops after two values.
    const auto ascii = readContent(dir, "t.ply", plyHeader("ascii", "element vertex 2\n" + kFloatXyz) + "1 2 3\n4 5");
    EXPECT_EQ(ascii.points.size(), 1u);
    EXPECT_EQ(ascii.error, "Truncated point record");
}

TEST(PlyReader, AsciiValuesFailWithTheConversionMessages) {
    TempDir dir;
    struct Case {
        const char* values;
        const char* error;
    };
    // The first vertex always parses, so each bad second line leaves one point. Text glued to a
    // number is quoted as invalid, and a token with no number gives the decimal parser's message.
    // Unlike PCD, non-finite coordinates are errors here.
    const Case cases[] = {
        {"1,5 2 3", "Invalid numeric point field: 1,5"},
        {"1 2 3abc", "Invalid numeric point field: 3abc"},
        {"abc 2 3", "invalid stod argument"},
        {"1 2 1e999", "stod argument out of range"},
        {"1 nan 3", "Non-finite point coordinate"},
        {"1 2 -inf", "Non-finite point coordinate"},
    };
    const std::string header = plyHeader("ascii", "element vertex 2\n" + kFloatXyz);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values);
        const auto reading = readContent(dir, "v.ply", header + "0 0 0\n" + c.values + "\n");
        EXPECT_EQ(reading.points.size(), 1u);
        EXPECT_EQ(reading.error, c.error);
    }
}

TEST(PlyReader, HeaderFailures) {
    struct Case {
        std::string file;
        const char* error;
    };
    const std::string vertex = "element vertex 1\n" + kFloatXyz;
    // The signature line must be exactly "ply". The format needs version 1.0 and a known encoding,
    // and a property needs an element before it. Keywords, type names and the vertex element name
    // are case-sensitive, element counts must be non-negative integers up to 100000000000, and
    // list counts need an integer type. int64 is refused, and x, y and z must be scalar vertex
    // properties.
    const Case cases[] = {
        {"", "Truncated point-cloud header"},
        {"PLY\n", "Invalid PLY signature"},
        {"ply \nformat ascii 1.0\n", "Invalid PLY signature"},
        {"ply\nformat ascii 1.0\n" + vertex, "Truncated point-cloud header"},
        {"ply\nformat ascii 1.1\n", "Unsupported PLY encoding"},
        {"ply\nformat binary 1.0\n", "Unsupported PLY encoding"},
        {"ply\nformat ascii\n", "Unsupported PLY encoding"},
        {"ply\n" + vertex + "end_header\n", "Incomplete PLY header"},
        {"ply\nformat ascii 1.0\nproperty float x\n", "PLY property precedes element"},
        {"ply\nFORMAT ascii 1.0\n", "Unknown PLY header field: FORMAT"},
        {"ply\nformat ascii 1.0\nelement vertex many\n", "Invalid PLY element"},
        {"ply\nformat ascii 1.0\nelement vertex -1\n", "Invalid PLY element"},
        {"ply\nformat ascii 1.0\nelement vertex\n", "Invalid PLY element"},
        {"ply\nformat ascii 1.0\nelement vertex 100000000001\n", "Invalid PLY element"},
        {"ply\nformat ascii 1.0\nelement vertex 1\nproperty list float int v\n", "PLY list count must be integer"},
        {"ply\nformat ascii 1.0\nelement vertex 1\nproperty list uchar int64 v\n", "Unsupported PLY scalar type: int64"},
        {"ply\nformat ascii 1.0\nelement vertex 1\nproperty int64 t\n", "Unsupported PLY scalar type: int64"},
        {"ply\nformat ascii 1.0\nelement vertex 1\nproperty Float x\n", "Unsupported PLY scalar type: Float"},
        {plyHeader("ascii", "element vertex 1\nproperty list uchar float x\nproperty float y\nproperty float z\n"),
         "PLY vertices require x, y and z"},
        {plyHeader("ascii", "element vertex 1\nproperty float x\nproperty float y\n"), "PLY vertices require x, y and z"},
        {plyHeader("ascii", "element point 1\n" + kFloatXyz), "PLY has no vertex element"},
        {plyHeader("ascii", "element Vertex 1\n" + kFloatXyz), "PLY has no vertex element"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto reading = readContent(dir, "h.ply", c.file);
        EXPECT_EQ(reading.error, c.error);
        EXPECT_TRUE(reading.points.empty());
    }
}

TEST(PlyReader, HeaderLimitsAndFreeForms) {
    TempDir dir;
    // A largest legal element count is accepted; the missing data then fails.
    auto reading = readContent(dir, "h.ply", plyHeader("ascii", "element vertex 100000000000\n" + kFloatXyz));
    EXPECT_EQ(reading.total, 100000000000u);
    EXPECT_EQ(reading.error, "Truncated point record");
    // 4095 lines between "ply" and "end_header" are allowed, 4096 are not.
    std::string lines = "format ascii 1.0\nelement vertex 1\n" + kFloatXyz;
    // The loop stops once lines holds 4095 newline-ended lines, so end_header comes exactly at the
    // allowed limit.
    while (std::count(lines.begin(), lines.end(), '\n') < 4095)
        lines += "comment filler\n";
    reading = readContent(dir, "h.ply", "ply\n" + lines + "end_header\n1 2 3\n");
    EXPECT_EQ(reading.error, "");
    EXPECT_EQ(reading.points.size(), 1u);
    // One extra blank line pushes end_header past the limit, and the header is reported as
    // incomplete rather than truncated.
    reading = readContent(dir, "h.ply", "ply\n" + lines + "\nend_header\n1 2 3\n");
    EXPECT_EQ(reading.error, "Incomplete PLY header");
    // CRLF header lines, blank lines, comments, obj_info, the last format wins, end_header last.
    reading = readContent(dir, "h.ply", "ply\r\nformat binary_big_endian 1.0\r\n\r\n   \r\ncomment x\r\n"
                                        "obj_info y\r\nformat ascii 1.0\r\nelement vertex 0\r\n" +
                                            kFloatXyz + "end_header");
    // The later ascii format replaces binary_big_endian; with zero vertices, the missing newline
    // after end_header does not matter.
    EXPECT_EQ(reading.error, "");
    EXPECT_EQ(reading.total, 0u);
}

// Packed colours in float properties are taken from the file's bits, even when they spell a NaN;
// with a list property beside them the record is read value by value.
TEST(PlyReader, PackedFloatColoursKeepTheFilesBits) {
    TempDir dir;
    const std::size_t count = std::size(sources_testing::kPackedFloatColours);
    for (const bool withList : {false, true}) {
        for (const bool bigEndian : {false, true}) {
            SCOPED_TRACE(std::string(withList ? "with a list" : "fixed records") + (bigEndian ? ", big" : ", little"));
            const std::string list = withList ? "property list uchar uchar junk\n" : "";
            std::string file = plyHeader(bigEndian ? "binary_big_endian" : "binary_little_endian",
                                         "element vertex " + std::to_string(count) + "\n" + kFloatXyz + list +
                                             "property float rgba\n");
            for (const auto& colour : sources_testing::kPackedFloatColours) {
                std::string word = bytesOf(colour.word);
                if (bigEndian)
                    word.assign(word.rbegin(), word.rend());
                // With the list, each record carries count 1 and value 7 before the rgba float,
                // which makes the record length variable.
                file += std::string(12, '\0') + (withList ? std::string("\x01\x07", 2) : "") + word;
            }
            const auto reading = readContent(dir, "c.ply", file);
            ASSERT_EQ(reading.error, "");
            ASSERT_EQ(reading.points.size(), count);
            for (std::size_t i = 0; i < count; ++i)
                EXPECT_EQ(reading.points[i].color, sources_testing::kPackedFloatColours[i].rgba) << i;
        }
    }
}

TEST(PlyReader, PackedAndNamedAttributes) {
    TempDir dir;
    // A uint rgb packs red in the high byte: 16711680 = 0xFF0000 is red and 65280 = 0x00FF00 is
    // green. class, return_number and gps_time fill classification, returnNumber and time, while
    // the capitalised "Intensity" is not matched, so intensity stays 0.
    const std::string file =
        plyHeader("ascii", "element vertex 2\n" + kFloatXyz +
                               "property uint rgb\nproperty uchar class\nproperty uchar return_number\n"
                               "property double gps_time\nproperty float nx\nproperty uchar Intensity\n") +
        "0 0 0 16711680 2 1 0.5 0.1 9\n0 0 0 65280 7 3 12.25 0.2 9\n";
    const auto reading = readContent(dir, "p.ply", file);
    ASSERT_EQ(reading.error, "");
    ASSERT_EQ(reading.points.size(), 2u);
    EXPECT_EQ(reading.points[0].color, rgba(255, 0, 0));
    EXPECT_EQ(reading.points[1].color, rgba(0, 255, 0));
    EXPECT_EQ(reading.points[1].classification, 7);
    EXPECT_EQ(reading.points[1].returnNumber, 3);
    EXPECT_EQ(reading.points[1].time, 12.25);
    EXPECT_EQ(reading.points[1].intensity, 0);
}

TEST(PlyReader, PollsForAStopEvery4096Vertices) {
    TempDir dir;
    std::string file = plyHeader("binary_little_endian", "element vertex 10000\n" + kFloatXyz);
    file += std::string(10000 * 12, '\0');
    testing_support::writeFile(dir / "big.ply", file);
    // The stop is honoured only at the 4096-vertex poll, so seen and done halt there while total
    // still reports 10000.
    const StoppedReading reading = readUntilStopped(dir / "big.ply");
    EXPECT_EQ(reading.seen, 4096u);
    EXPECT_EQ(reading.done, 4096u);
    EXPECT_EQ(reading.total, 10000u);
}

TEST(PlyReader, PollsForAStopInsideLongLists) {
    TempDir dir;
    std::string file = plyHeader("binary_little_endian",
                                 "element vertex 2\n" + kFloatXyz + "property list ushort uchar junk\n");
    // Each vertex carries a 5000-entry list, and the reader notices the stop while working through
    // a list rather than waiting for 4096 vertices, so only one of the two vertices reaches the
    // sink.
    for (int i = 0; i < 2; ++i)
        file += std::string(12, '\0') + bytesOf(std::uint16_t{5000}) + std::string(5000, 'j');
    testing_support::writeFile(dir / "lists.ply", file);
    EXPECT_EQ(readUntilStopped(dir / "lists.ply").seen, 1u);
}

TEST(PlyReader, ExceptionsFromTheSinkEndTheRead) {
    TempDir dir;
    testing_support::writeFile(dir / "s.ply", plyHeader("ascii", "element vertex 3\n" + kFloatXyz) + "1 2 3\n4 5 6\n7 8 9\n");
    quelmar::Progress progress;
    std::size_t seen = 0;
    // The sink throws on the second point. The exception leaves readPointSource with its own
    // message, and progress.done counts only the one point the sink accepted.
    const auto sink = [&](const quelmar::Point&) {
        if (++seen == 2)
            throw std::runtime_error("disk full");
    };
    try {
        quelmar::readPointSource(dir / "s.ply", sink, progress);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "disk full");
    }
    EXPECT_EQ(seen, 2u);
    EXPECT_EQ(progress.done.load(), 1u);
}

} // namespace
