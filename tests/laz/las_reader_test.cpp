// The LAS/LAZ reader behind readPointSource on hand-made LAS files: what each point format gives,
// the counts, the failures and their order, cancellation, and a read of millions of points.
#include "../sources/reading.h"
#include "fixtures.h"
#include "las_builder.h"
#include <laz/laz.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace las_testing;
using sources_testing::readContent;
using sources_testing::readSource;
using sources_testing::rgba;

// Colour expected for point formats that carry no RGB.
constexpr std::uint32_t kDefaultColor = 0xFFD6B983;

RawPoint samplePoint() {
    RawPoint p;
    p.x = 123456;
    p.y = -7;
    p.z = 2147483647;
    p.intensity = 1234;
    p.returnNumber = 5;
    p.classByte = 0xE8 | 9; // synthetic, key-point and withheld flags over class 9 (legacy formats)
    p.gpsTime = 12.5;
    // After the reader scales the 16-bit channels down by 257, these become 255, 2 and 0:
    // 65535/257 = 255, 514/257 = 2, 256/257 = 0.
    p.red = 65535;
    p.green = 514;
    p.blue = 256;
    return p;
}

// Formats 0 to 10 each get one point; for example, x comes out as 0.001 × 123456 + 500000 =
// 500123.456.
TEST(LasReader, EachPointFormatGivesItsFields) {
    testing_support::TempDir dir;
    for (std::uint8_t format = 0; format <= 10; ++format) {
        SCOPED_TRACE(static_cast<int>(format));
        RawPoint p = samplePoint();
        if (format >= 6) {
            // Return number 9 and class 40 do not fit the legacy 3-bit and 5-bit fields, so they
            // are used only with formats 6 and above, which have wider fields.
            p.returnNumber = 9;
            p.classByte = 40;
        }
        LasContent las;
        las.minor = format >= 6 ? 4 : 2;
        las.format = format;
        las.legacyCount = 1;
        las.scale = {0.001, 0.5, 1e-7};
        las.offset = {500000, -100.5, 4000000};
        las.points = pointRecord(format, p);
        std::string name = std::to_string(format);
        name += ".las";
        const auto reading = readContent(dir, name, lasFile(las));
        ASSERT_EQ(reading.error, "");
        ASSERT_EQ(reading.points.size(), 1u);
        const quelmar::Point& got = reading.points[0];
        EXPECT_EQ(got.x, 0.001 * 123456 + 500000);
        EXPECT_EQ(got.y, 0.5 * -7 + -100.5);
        EXPECT_EQ(got.z, 1e-7 * 2147483647.0 + 4000000);
        EXPECT_EQ(got.intensity, 1234);
        const bool rgb = format == 2 || format == 3 || format == 5 || format == 7 || format == 8 || format == 10;
        EXPECT_EQ(got.color, rgb ? rgba(255, 2, 0) : kDefaultColor);
        EXPECT_EQ(got.classification, format >= 6 ? 40 : 9);
        EXPECT_EQ(got.returnNumber, format >= 6 ? 9 : 5);
        // Formats 0 and 2 carry no GPS time, so it reads as 0.
        EXPECT_EQ(got.time, format == 0 || format == 2 ? 0.0 : 12.5);
        EXPECT_EQ(reading.total, 1u);
        EXPECT_EQ(reading.done, 1u);
    }
}

TEST(LasReader, CountsFromTheLegacyFieldElseTheExtendedOne) {
    testing_support::TempDir dir;
    struct Case {
        std::uint32_t legacy;
        std::uint64_t extended;
        std::uint64_t total;
    };
    // A nonzero legacy count wins even when the extended count disagrees (5 and 9 give 5); a
    // legacy count of 0 falls back to the extended count; both zero give no points.
    constexpr Case kCases[] = {{0, 5, 5}, {5, 0, 5}, {5, 9, 5}, {0, 0, 0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.legacy);
        LasContent las;
        las.minor = 4;
        las.format = 6;
        las.legacyCount = c.legacy;
        las.extendedCount = c.extended;
        for (int i = 0; i < 9; ++i) // records beyond the count are never read
            las.points += pointRecord(6, samplePoint());
        const auto reading = readContent(dir, "c.las", lasFile(las));
        EXPECT_EQ(reading.error, "");
        EXPECT_EQ(reading.total, c.total);
        EXPECT_EQ(reading.points.size(), c.total);
    }
}

TEST(LasReader, FailuresComeAfterThePointsBeforeThem) {
    testing_support::TempDir dir;
    LasContent las;
    las.format = 1;
    las.legacyCount = 10;
    for (int i = 0; i < 7; ++i)
        las.points += pointRecord(1, samplePoint());
    // Seven whole records and 13 bytes of an eighth, under a header claiming 10 points: seven come
    // out, then the error, while the total stays 10.
    las.points += pointRecord(1, samplePoint()).substr(0, 13);
    auto reading = readContent(dir, "cut.las", lasFile(las));
    EXPECT_EQ(reading.error, "Truncated or corrupt LAS/LAZ points");
    EXPECT_EQ(reading.points.size(), 7u);
    EXPECT_EQ(reading.done, 7u);
    EXPECT_EQ(reading.total, 10u);

    // Lowering the count to 7 removes the truncation, so the infinite y scale is the only fault;
    // it already hits the first point, so nothing is delivered.
    las.legacyCount = 7;
    las.scale[1] = std::numeric_limits<double>::infinity();
    reading = readContent(dir, "inf.las", lasFile(las));
    EXPECT_EQ(reading.error, "Non-finite LAS coordinate");
    EXPECT_TRUE(reading.points.empty());

    reading = readSource(dir / "missing.las");
    EXPECT_EQ(reading.error, "Cannot open LAS/LAZ source: " + (dir / "missing.las").string());
    // A text file fails to open; its message only has to carry the "LAS/LAZ: " prefix, and no
    // total is announced.
    reading = readContent(dir, "text.laz", "not a point cloud at all, but long enough to hold a header? no");
    EXPECT_EQ(reading.error.rfind("LAS/LAZ: ", 0), 0u) << reading.error;
    EXPECT_EQ(reading.total, 0u);
}

TEST(LasReader, StopsOnlyEvery4096Points) {
    testing_support::TempDir dir;
    LasContent las;
    las.format = 0;
    las.legacyCount = 10000;
    for (int i = 0; i < 10000; ++i)
        las.points += pointRecord(0, samplePoint());
    testing_support::writeFile(dir / "s.las", lasFile(las));
    // Stopping is requested early, but the reader only checks for it after each 4096 points, so
    // exactly 4096 of the 10,000 are seen and counted.
    const auto stopped = sources_testing::readUntilStopped(dir / "s.las");
    EXPECT_EQ(stopped.seen, 4096u);
    EXPECT_EQ(stopped.done, 4096u);
    EXPECT_EQ(stopped.total, 10000u);
}

TEST(LasReader, ChunksDecodedAheadStopAtTheSamePoint) {
    const auto file = std::filesystem::path(FIXTURES_DIR) / "las" / "generated" / "fmt3_200k.laz";
    SKIP_OR_FAIL_WITHOUT_FIXTURES(file.parent_path());
    // Chunks decoded ahead must not let points past the 4096-point check reach the callback.
    const auto stopped = sources_testing::readUntilStopped(file);
    EXPECT_EQ(stopped.seen, 4096u);
    EXPECT_EQ(stopped.done, 4096u);
    EXPECT_EQ(stopped.total, 200000u);
}

// Three million points of format 7 in a LAS 1.4 file whose legacy count is 0: every field of every
// point must come back, and the file's size must not matter to the reader's memory.
TEST(LasReader, MillionsOfUncompressedPointsReadBackExactly) {
    constexpr std::uint32_t kCount = 3'000'000;
    testing_support::TempDir dir;
    LasContent las;
    las.minor = 4;
    las.format = 7;
    las.extendedCount = kCount;
    las.scale = {0.001, 0.001, 0.01};
    las.offset = {1000, -2000, 0};
    // Points are a pure function of their index, so the callback can rebuild each expected point.
    // Multiplying by 2654435761 wraps modulo 2^32, which spreads x over the whole int32 range,
    // negatives included; the return number covers 0 to 15 and the class all 256 values.
    auto pointAt = [](std::uint32_t i) {
        RawPoint p;
        p.x = static_cast<std::int32_t>(i * 2654435761u);
        p.y = static_cast<std::int32_t>(i) - 1'500'000;
        p.z = static_cast<std::int32_t>(i % 7919);
        p.intensity = static_cast<std::uint16_t>(i * 31);
        p.returnNumber = static_cast<std::uint8_t>(i % 16);
        p.classByte = static_cast<std::uint8_t>(i % 256);
        p.gpsTime = i * 0.25 - 1e6;
        p.red = static_cast<std::uint16_t>(i);
        p.green = static_cast<std::uint16_t>(i >> 3);
        p.blue = static_cast<std::uint16_t>(65535 - i);
        return p;
    };
    {
        std::string file = lasFile(las);
        // Each format 7 record is 36 bytes, so the file holds 108,000,000 bytes of points on top
        // of the header.
        file.reserve(file.size() + std::size_t{kCount} * 36);
        for (std::uint32_t i = 0; i < kCount; ++i)
            file += pointRecord(7, pointAt(i));
        // Closing this scope frees the in-memory copy before the read starts.
        testing_support::writeFile(dir / "big.las", file);
    }
    std::uint32_t i = 0;
    std::uint32_t wrong = 0;
    quelmar::Progress progress;
    quelmar::readPointSource(dir / "big.las", [&](const quelmar::Point& got) {
        const RawPoint p = pointAt(i++);
        // Colours are expected as each 16-bit channel divided by 257; for example, red 65535
        // becomes 255.
        const bool same = got.x == 0.001 * p.x + 1000 && got.y == 0.001 * p.y + -2000 && got.z == 0.01 * p.z &&
                          got.intensity == p.intensity && got.returnNumber == p.returnNumber &&
                          got.classification == p.classByte && got.time == p.gpsTime &&
                          got.color == rgba(p.red / 257u, p.green / 257u, p.blue / 257u);
        // Mismatches are counted instead of asserted per point, so a broken reader yields one
        // failure rather than millions.
        wrong += same ? 0 : 1;
    }, progress);
    EXPECT_EQ(i, kCount);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(progress.total.load(), kCount);
    EXPECT_EQ(progress.done.load(), kCount);
}

} // namespace
