// Normalization into metres, read back through the bridge's own readers.
#include "e57out/e57out.h"

#include <e57/e57.h>
#include "e57_files.h"
#include "fixtures.h"
#include "sources/sources.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::writeFile;

// Collects every point readPointSource hands to its callback, in the order given, using a fresh
// Progress, so the E57 output is checked through the same reader as any source.
std::vector<quelmar::Point> readPoints(const fs::path& path) {
    std::vector<quelmar::Point> points;
    quelmar::Progress progress;
    quelmar::readPointSource(path, [&](const quelmar::Point& p) { points.push_back(p); }, progress);
    return points;
}

// Returns the message of any std::exception the normalization throws, or "(normalized)" when it
// returns, so each case compares one string.
std::string normalizeError(const fs::path& source, double scale, const fs::path& target) {
    try {
        quelmar::normalizeE57(source, scale, target);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(normalized)";
}

TEST(NormalizeE57, ScalesCoordinatesKeepsColoursAndRecordsBounds) {
    TempDir dir;
    // Millimetre input: the first line carries colour 10 20 30, the second has none and must take
    // the default colour.
    writeFile(dir / "mm.xyz", "1234 -5 6.5 10 20 30\n-1000 2000 0\n");
    quelmar::normalizeE57(dir / "mm.xyz", 0.001, dir / "m.e57");
    const std::vector<quelmar::Point> points = readPoints(dir / "m.e57");
    ASSERT_EQ(points.size(), 2u);
    // Compared exactly: the output must hold the same double product computed here, with no
    // rounding through single precision.
    EXPECT_EQ(points[0].x, 0.001 * 1234);
    EXPECT_EQ(points[0].y, 0.001 * -5);
    EXPECT_EQ(points[0].z, 0.001 * 6.5);
    // The input colour with red 10 (0x0A) in the lowest byte, green 20 and blue 30 above it, and
    // 0xFF at the top.
    EXPECT_EQ(points[0].color, 0xFF1E140Au);
    EXPECT_EQ(points[1].color, quelmar::kDefaultPointColor); // 131, 185, 214
    // -1000 mm times 0.001 is exactly -1 m.
    EXPECT_EQ(points[1].x, -1.0);

    const e57::Reader reader(dir / "m.e57");
    // The first child of data3D, the single scan the normalization writes.
    const e57::Node& scan = *reader.root().find("data3D")->children.at(0);
    ASSERT_EQ(reader.root().find("data3D")->children.size(), 1u);
    std::vector<std::string> names;
    for (const auto& child : scan.children)
        names.push_back(child->name);
    EXPECT_EQ(names, (std::vector<std::string>{"guid", "name", "colorLimits", "points", "cartesianBounds"}));
    // 32 lowercase hex digits, with no braces or dashes.
    EXPECT_EQ(scan.child("guid")->text.size(), 32u);
    EXPECT_EQ(scan.child("guid")->text.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(scan.child("name")->text, "Selvox Bridge - metres");
    EXPECT_EQ(scan.find("colorLimits/colorGreenMaximum")->integer, 255);
    // The limit's own declared minimum is the full int64 range.
    EXPECT_EQ(scan.find("colorLimits/colorGreenMaximum")->minimum, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(scan.find("colorLimits/colorBlueMinimum")->integer, 0);
    // Bounds come from the scaled points: x spans -1000 and 1234 mm, so -1.0 to 1.234; y spans -5
    // and 2000, so -0.005 to 2.0; z spans 0 and 6.5, so 0.0 to 0.0065.
    EXPECT_EQ(scan.find("cartesianBounds/xMinimum")->real, -1.0);
    EXPECT_EQ(scan.find("cartesianBounds/xMaximum")->real, 0.001 * 1234);
    EXPECT_EQ(scan.find("cartesianBounds/yMinimum")->real, 0.001 * -5);
    EXPECT_EQ(scan.find("cartesianBounds/yMaximum")->real, 2.0);
    EXPECT_EQ(scan.find("cartesianBounds/zMinimum")->real, 0.0);
    EXPECT_EQ(scan.find("cartesianBounds/zMaximum")->real, 0.001 * 6.5);
    const e57::Node& prototype = *scan.find("points/prototype");
    ASSERT_EQ(prototype.children.size(), 6u);
    // Coordinates are declared as unbounded double-precision reals.
    EXPECT_EQ(prototype.child("cartesianY")->realMinimum, std::numeric_limits<double>::lowest());
    EXPECT_FALSE(prototype.child("cartesianY")->singlePrecision);
    EXPECT_EQ(prototype.child("colorRed")->maximum, 255);
    EXPECT_TRUE(scan.find("points/codecs")->children.empty());

    // The index packet sits right after the section header.
    const std::string file = e57_files::readBytes(dir / "m.e57");
    EXPECT_TRUE(e57_files::everyChecksumValid(file));
    std::uint64_t index;
    // The section header follows the 48-byte file header, and its index-offset word sits 24 bytes
    // in, at byte 72; it names byte 80, just past the 32-byte section header, which on the first
    // page is the same physically and logically.
    std::memcpy(&index, file.data() + 48 + 24, 8);
    EXPECT_EQ(index, 80u);
}

TEST(NormalizeE57, FullAndPartialBlocks) {
    TempDir dir;
    // 65536 points, one more, and a count several times larger, so the last block is full in one
    // case and partial in the others.
    for (const std::size_t n : {65536u, 65537u, 140000u}) {
        SCOPED_TRACE(n);
        std::string text;
        for (std::size_t i = 0; i < n; ++i)
            text += std::to_string(i) + " " + std::to_string(i % 977) + " -" + std::to_string(i % 13) + "\n";
        writeFile(dir / "in.xyz", text);
        const fs::path target = dir / ("out" + std::to_string(n) + ".e57");
        quelmar::normalizeE57(dir / "in.xyz", 0.3048, target);
        const std::vector<quelmar::Point> points = readPoints(target);
        ASSERT_EQ(points.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(points[i].x, 0.3048 * static_cast<double>(i));
            EXPECT_EQ(points[i].y, 0.3048 * static_cast<double>(i % 977));
            EXPECT_EQ(points[i].z, 0.3048 * -static_cast<double>(i % 13));
        }
    }
}

TEST(NormalizeE57, RefusesBadScalesAndExistingOutputsWithoutCreatingAnything) {
    TempDir dir;
    writeFile(dir / "in.xyz", "1 2 3\n");
    // Zero, negative, just above 1000, infinite and NaN scales are all refused before any output
    // exists.
    for (const double scale : {0.0, -1.0, 1000.0000001, std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(scale);
        EXPECT_EQ(normalizeError(dir / "in.xyz", scale, dir / "out.e57"), "Invalid normalization scale or existing output");
        EXPECT_FALSE(fs::exists(dir / "out.e57"));
    }
    // 1000 itself is accepted: z of 3 becomes 3000.
    EXPECT_EQ(normalizeError(dir / "in.xyz", 1000, dir / "out.e57"), "(normalized)");
    EXPECT_EQ(readPoints(dir / "out.e57").at(0).z, 3000.0);
    writeFile(dir / "existing.e57", "keep");
    // An existing output is refused with the same message and its content is kept.
    EXPECT_EQ(normalizeError(dir / "in.xyz", 1, dir / "existing.e57"), "Invalid normalization scale or existing output");
    EXPECT_EQ(testing_support::readFile(dir / "existing.e57"), "keep");
#ifndef _WIN32
    // A link to a missing file passes the check for an existing output, as a file that appears
    // just after the check does; the output is still created only where nothing is.
    fs::create_symlink(dir / "elsewhere.e57", dir / "link.e57");
    EXPECT_EQ(normalizeError(dir / "in.xyz", 1, dir / "link.e57"), "Invalid normalization scale or existing output");
    // The link's target stays absent, so nothing was written through the link.
    EXPECT_FALSE(fs::exists(dir / "elsewhere.e57"));
#endif
}

TEST(NormalizeE57, SourceFailuresLeaveTheStartedFile) {
    TempDir dir;
    writeFile(dir / "empty.xyz", "");
    writeFile(dir / "huge.xyz", "1 2 3\n1e306 0 0\n");
    struct Case {
        std::string source;
        double scale;
        std::string message;
    };
    // Failures after many blocks of good points, found by the reader and by the scaling.
    std::string good;
    for (int i = 0; i < 100000; ++i)
        good += std::to_string(i) + " 1 2\n";
    writeFile(dir / "late-bad.xyz", good + "1 2 3abc\n4 5 6\n");
    writeFile(dir / "late-huge.xyz", good + "1e306 0 0\n4 5 6\n");
    const Case cases[] = {
        {"empty.xyz", 1, "Cannot normalize an empty cloud"},
        {"huge.xyz", 1000, "Text line 2: Invalid normalized coordinate"},
        {"late-bad.xyz", 1, "Text line 100001: Invalid number"},
        {"late-huge.xyz", 1000, "Text line 100001: Invalid normalized coordinate"},
        {"notes.md", 1, "Supported point sources: E57, LAS, LAZ, PLY, PCD, PTS, XYZ, CSV, TXT, ASC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        const fs::path target = dir / (c.source + ".e57");
        EXPECT_EQ(normalizeError(dir / c.source, c.scale, target), c.message);
        // Every failure leaves the target in place, even a source whose extension is not
        // supported, so the output is created before the source is read.
        EXPECT_TRUE(fs::exists(target));
    }
}

// A LAZ file whose header promises more points than its chunks hold, as one decoded on two threads
// must not be normalized into a file of points it never held.
TEST(NormalizeE57, ALazFilePromisingMorePointsThanItsChunksHoldFails) {
    const fs::path source = fs::path(FIXTURES_DIR) / "las" / "generated" / "fmt6_varchunks.laz";
    SKIP_OR_FAIL_WITHOUT_FIXTURES(source.parent_path());
    TempDir dir;
    std::string content = testing_support::readFile(source);
    std::uint64_t count = 0; // LAS 1.4: the extended count
    // Offset 247 of a LAS 1.4 header holds the 64-bit count of point records.
    std::memcpy(&count, content.data() + 247, sizeof count);
    for (const std::uint64_t extra : {1u, 600u}) {
        SCOPED_TRACE(extra);
        // Built from the count read once, so the second file promises 600 more than the chunks
        // hold, not 601.
        const std::uint64_t promised = count + extra;
        std::memcpy(content.data() + 247, &promised, sizeof promised);
        const fs::path file = dir / ("more-" + std::to_string(extra) + ".laz");
        writeFile(file, content);
        // A small and a large overcount both end as truncation, with no output of points the file
        // never held.
        EXPECT_EQ(normalizeError(file, 1, dir / ("more-" + std::to_string(extra) + ".e57")),
                  "Truncated or corrupt LAS/LAZ points");
    }
}

} // namespace
