/*
 * Tests native cloud export by building a one-cloud project on disk with the writer helpers,
 * opening it, and calling nativeCloud to produce a .gspc file. Each file is then read back through
 * NativeFile and checked byte for byte. The file holds a 32-byte header, which is the eight-byte
 * GSPC prefix followed by six float bounds, and then one 15-byte record per point.
 * NativeCloudWriter is also tested directly for batching, for failing batches and for how the
 * bounds are folded. errorOf turns any thrown exception into its message, so accepted and refused
 * inputs are compared as strings, with an empty string meaning no error.
 */
#include "driver/detail/driver.h"
#include "driver/detail/native_writer.h"

#include "export_key.h"
#include "platform/text.h"
#include "quelmar_writer.h"
#include "test_support.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <sqlite3.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace writer = quelmar::writer;
using nlohmann::json;
using testing_support::readFile;
using testing_support::TempDir;


// One decoded record: three float coordinates followed by three colour bytes, matching the 15
// bytes stored per point.
struct Record {
    float x, y, z;
    std::uint8_t red, green, blue;
};

// Holds the raw bytes of a written file. Bounds start at offset 8 and records start at offset 32.
struct NativeFile {
    std::string bytes;
    float bound(int i) const {
        float value;
        // Bound i is read from byte 8 + 4i, in the order min x, max x, min y, max y, min z, max z,
        // so i = 3 is max y at byte 20. memcpy avoids an unaligned float read and takes the host
        // float layout as the file's.
        std::memcpy(&value, bytes.data() + 8 + 4 * i, 4);
        return value;
    }
    // The 32-byte header is subtracted and any trailing partial record is dropped, so a 47-byte
    // file has (47 - 32) / 15 = 1 record.
    std::size_t records() const { return (bytes.size() - 32) / 15; }
    Record record(std::size_t i) const {
        Record r{};
        // Record i starts at 32 + 15i, so record 1 begins at byte 47. The colour bytes follow the
        // floats at offsets 12 to 14.
        const char* at = bytes.data() + 32 + 15 * i;
        std::memcpy(&r.x, at, 4);
        std::memcpy(&r.y, at + 4, 4);
        std::memcpy(&r.z, at + 8, 4);
        r.red = static_cast<std::uint8_t>(at[12]);
        r.green = static_cast<std::uint8_t>(at[13]);
        r.blue = static_cast<std::uint8_t>(at[14]);
        return r;
    }
};

// The bytes are widened to int so that failures print numbers rather than characters.
std::array<int, 3> colorOf(const Record& r) { return {r.red, r.green, r.blue}; }

quelmar::Point point(double x, double y, double z, std::uint32_t color = writer::rgba(10, 20, 30)) {
    quelmar::Point p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.color = color;
    return p;
}

// A project with one cloud of the given points; returns the open project and its cloud.
struct OneCloud {
    // Declared first, so the directory exists before the constructor body writes into it and is
    // destroyed after project and cloud.
    TempDir dir;
    quelmar::Project project;
    quelmar::Cloud cloud;

    // The overrides make the recorded count or box disagree with the actual points. This lets
    // tests build short clouds and boxes wider than their points.
    explicit OneCloud(std::vector<quelmar::Point> points, std::optional<std::uint64_t> countOverride = {},
                      std::optional<std::array<double, 6>> boundsOverride = {}) {
        writer::CloudSpec plan;
        plan.id = writer::cloudId(1);
        plan.name = "Scan";
        plan.points = std::move(points);
        plan.countOverride = countOverride;
        plan.boundsOverride = boundsOverride;
        writer::writeProject({dir / "Site.qmp", {plan}});
        project = quelmar::openProject(dir / "Site.qmp");
        // at(0) throws if the written project lists no cloud.
        cloud = quelmar::listClouds(project).at(0);
    }
    // Always writes to cloud-1.gspc in the fixture directory and returns the bytes read back. The
    // JSON result is copied out only when asked for. If nativeCloud throws, nothing is read.
    NativeFile write(const json& key = kNeutralKey, double metresPerUnit = 1.0, json* result = nullptr) {
        const json written = quelmar::nativeCloud(project, cloud, key, metresPerUnit, dir / "cloud-1.gspc");
        if (result)
            *result = written;
        return {readFile(dir / "cloud-1.gspc")};
    }
};

// Only std::exception is caught; anything else propagates out of the test.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// With one point the box is that point, so the anchor equals the point, the stored record is (0,
// 0, 0) and every bound is zero. The file size is 32 + 15 = 47 bytes.
TEST(NativeCloud, OnePointSitsAtTheAnchor) {
    OneCloud fixture({point(3, -4, 5.5, writer::rgba(200, 100, 50))});
    json result;
    const NativeFile file = fixture.write(kNeutralKey, 1.0, &result);
    EXPECT_EQ(result, (json{{"anchor_m", {3.0, -4.0, 5.5}}, {"bytes", 47}, {"count", 1}}));
    ASSERT_EQ(file.bytes.size(), 47u);
    EXPECT_EQ(file.bytes.substr(0, 8), std::string("GSPC\x02\x00\x00\x00", 8));
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(file.bound(i), 0.0f);
    const Record r = file.record(0);
    EXPECT_EQ(std::tie(r.x, r.y, r.z), std::make_tuple(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(colorOf(r), (std::array<int, 3>{200, 100, 50}));
}

// With 0.001 metres per unit the box x 1000..3000, y 2000..6000, z 0..500 has its centre at (2000,
// 4000, 250), which gives an anchor of (2, 4, 0.25). The loop points stay inside the box, reaching
// at most (2994, 5988, 498.5). 1000 records give 32 + 15000 = 15032 bytes.
TEST(NativeCloud, MillimetresBecomeMetresAroundTheBoxCentre) {
    std::vector<quelmar::Point> points = {point(1000, 2000, 0), point(3000, 6000, 500)};
    for (int i = 0; i < 998; ++i)
        points.push_back(point(1000 + 2 * i, 2000 + 4 * i, 0.5 * i));
    OneCloud fixture(points);
    json result;
    const NativeFile file = fixture.write(kNeutralKey, 0.001, &result);
    EXPECT_EQ(result.at("anchor_m"), json({2.0, 4.0, 0.25}));
    EXPECT_EQ(result.at("bytes"), 15032);
    ASSERT_EQ(file.bytes.size(), 15032u);
    // Record 1 is (3000, 6000, 500), and (3000 - 2000) * 0.001 gives x = 1.0; y and z follow the
    // same way.
    const Record corner = file.record(1);
    EXPECT_EQ(std::tie(corner.x, corner.y, corner.z), std::make_tuple(1.0f, 2.0f, 0.25f));
    const float expected[6] = {-1.0f, 1.0f, -2.0f, 2.0f, -0.25f, 0.25f};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(file.bound(i), expected[i]) << i;
}

// The override array is min x, y, z then max x, y, z, so the centre is (5, 5, 5). The points
// become (-4, -4, -4) and (-2, -2.5, -3.75), and those give the expected bounds.
TEST(NativeCloud, HeaderBoundsAreTheStoredExtremesNotTheSourceBox) {
    // The box says 0..10 but the points only reach 1..3: the header follows the records.
    OneCloud fixture({point(1, 1, 1), point(3, 2.5, 1.25)}, {}, std::array<double, 6>{0, 0, 0, 10, 10, 10});
    const NativeFile file = fixture.write();
    const float expected[6] = {-4.0f, -2.0f, -4.0f, -2.5f, -4.0f, -3.75f};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(file.bound(i), expected[i]) << i;
}

TEST(NativeCloud, DisplaySettingsAreCheckedBeforeAnythingIsWritten) {
    struct Case {
        const char* member;
        json value;
        std::string error; // empty: accepted
    };
    // Each case replaces one member of the neutral key. The json library messages show that
    // reading and checking the key happen before any file is created.
    const std::vector<Case> cases = {
        {"brightness", 0, ""},
        {"color", 9.7, ""},
        {"bounds", {{"min", {0, 0, 0}}, {"max", {1, 1, 1}}}, ""},
        {"gamma", 0, "Invalid export color settings"},
        {"gamma", -1, "Invalid export color settings"},
        {"color", 10, "Invalid export color settings"},
        {"color", -1, "Invalid export color settings"},
        {"color", 4294967297.0, "Invalid export color settings"},
        {"contrast", -0.5, "Invalid export color settings"},
        {"brightness", 1e300, "Invalid export color settings"},
        {"bounds", {{"min", {0, 2, 0}}, {"max", {1, 1, 1}}}, "Invalid export color settings"},
        {"uniform", {1, 0.5, 0, 1.5}, "Invalid export color"},
        {"uniform", {1, 0.5, -0.1, 1}, "Invalid export color"},
        {"uniform", {1, 0.5, 0}, "[json.exception.out_of_range.401] array index 3 is out of range"},
        {"uniform", 7, "[json.exception.type_error.302] type must be array, but is number"},
        {"invert", 0, "[json.exception.type_error.302] type must be boolean, but is number"},
        {"gamma", "2.2", "[json.exception.type_error.302] type must be number, but is string"},
        {"bounds", {{"min", {0, 0, 0}}}, "[json.exception.out_of_range.403] key 'max' not found"},
        {"bounds", 5, "[json.exception.type_error.304] cannot use at() with number"},
    };
    OneCloud fixture({point(1, 2, 3)});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " " + c.value.dump());
        // The file is removed before each case so that the existence check reflects only this
        // call.
        fs::remove(fixture.dir / "cloud-1.gspc");
        json key = kNeutralKey;
        key[c.member] = c.value;
        EXPECT_EQ(errorOf([&] { fixture.write(key); }), c.error);
        EXPECT_EQ(fs::exists(fixture.dir / "cloud-1.gspc"), c.error.empty());
    }
    // A key without gamma fails on lookup rather than on validation.
    json withoutGamma = kNeutralKey;
    withoutGamma.erase("gamma");
    EXPECT_EQ(errorOf([&] { fixture.write(withoutGamma); }), "[json.exception.out_of_range.403] key 'gamma' not found");
}

TEST(NativeCloud, UnsupportedCloudsAreRefusedWithoutAFile) {
    OneCloud fixture({point(1, 2, 3)});
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::uint64_t count;
        std::array<double, 6> box;
    };
    // In order the cases are: zero points; 2^32 points; a box with min y 2 above max y 1; and an
    // infinite max x. Every case is refused with the same message and leaves no file.
    for (const Case& c : {Case{0, {0, 0, 0, 1, 1, 1}}, Case{4294967296u, {0, 0, 0, 1, 1, 1}},
                          Case{1, {0, 2, 0, 1, 1, 1}}, Case{1, {0, 0, 0, inf, 1, 1}}}) {
        quelmar::Cloud cloud = fixture.cloud;
        cloud.count = c.count;
        std::tie(cloud.minx, cloud.miny, cloud.minz, cloud.maxx, cloud.maxy, cloud.maxz) =
            std::tie(c.box[0], c.box[1], c.box[2], c.box[3], c.box[4], c.box[5]);
        EXPECT_EQ(errorOf([&] { quelmar::nativeCloud(fixture.project, cloud, kNeutralKey, 1.0, fixture.dir / "x.gspc"); }),
                  "Native cloud size is unsupported; use --format e57");
        EXPECT_FALSE(fs::exists(fixture.dir / "x.gspc"));
    }
    // A box with zero z extent is still accepted.
    quelmar::Cloud flat = fixture.cloud;
    flat.minz = flat.maxz = 3;
    EXPECT_NO_THROW(quelmar::nativeCloud(fixture.project, flat, kNeutralKey, 1.0, fixture.dir / "flat.gspc"));
}

TEST(NativeCloud, PointsBeyondFloatRangeAreRefused) {
    // 1e300 lies beyond the float range, so the second point cannot be stored.
    OneCloud far({point(0, 0, 0), point(1e300, 0, 0)});
    EXPECT_EQ(errorOf([&] { far.write(); }), "Invalid native point coordinate");
}

TEST(NativeCloud, AShortCloudFailsAfterWritingAndLeavesZeroBounds) {
    // The cloud is recorded as 3 points but holds 2. The writer stores both points, then fails its
    // count check; the header bounds are left at zero and the two records remain in the file.
    OneCloud fixture({point(0, 0, 0), point(2, 2, 2)}, 3);
    EXPECT_EQ(errorOf([&] { fixture.write(); }), "Source cloud point count changed");
    const NativeFile file{readFile(fixture.dir / "cloud-1.gspc")};
    EXPECT_EQ(file.records(), 2u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(file.bound(i), 0.0f);
}

// A damaged index that lists one chunk 20,000 times would be written out in full (300 MB here)
// before the count check at the end.
TEST(NativeCloud, AChunkListedOverAndOverStopsTheWriterAtTheCountAndLeavesNoFile) {
    std::vector<quelmar::Point> points;
    for (int i = 0; i < 1000; ++i)
        points.push_back(point(i, 0, 0));
    OneCloud fixture(points);
    // The chunk index is a SQLite database inside the cloud's directory.
    const fs::path index = quelmar::cloudDirectory(fixture.project, fixture.cloud.id) / "index.sqlite";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(platform::utf8FromPath(index).c_str(), &db), SQLITE_OK);
    // The recursive CTE counts 1 to 20000 and inserts one copy of the first sample-0 chunk row for
    // each number.
    const int rc = sqlite3_exec(db,
                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                                "INSERT INTO chunks(node, file, sample, count) SELECT c.node, c.file, c.sample, "
                                "c.count FROM n, (SELECT * FROM chunks WHERE sample = 0 LIMIT 1) AS c",
                                nullptr, nullptr, nullptr);
    // The database is closed before asserting, so that a failed insert does not leave the handle
    // open.
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK);
    // The writer must stop once the expected 1000 points are exceeded, report a changed count, and
    // leave no file behind.
    EXPECT_EQ(errorOf([&] { fixture.write(); }), "Source cloud point count changed");
    EXPECT_FALSE(fs::exists(fixture.dir / "cloud-1.gspc"));
}

// The writer gathers records in a buffer of a block and a batch and writes it out when a block
// is full. Batches of every size, one of them larger than the whole buffer, and a failing batch
// between them, must give the same file as writing each good record in turn.
TEST(NativeCloudWriter, BatchesOfAnySizeGiveTheRecordsInOrder) {
    // Each list gives the batch sizes in order. {5, 0, 3} includes an empty batch.
    const std::vector<std::vector<std::size_t>> cases = {
        {1, 65536, 300000, 400000, 7}, // the 400,000 records (6 MB) are more than the buffer holds
        {299000, 299000, 1},           // the second batch finds the buffer too full for it
        {5, 0, 3},
    };
    const std::array<double, 3> centre = {1000, 2000, 30};
    const double scale = 0.001;
    for (const std::vector<std::size_t>& sizes : cases) {
        TempDir dir;
        std::vector<quelmar::Point> written;
        {
            // The count limit of 10,000,000 is above every case's total. The enclosing block ends
            // the writer's life before the file is read.
            quelmar::NativeCloudWriter writer(dir / "c.gspc", 10'000'000, centre, scale);
            for (std::size_t size : sizes) {
                std::vector<quelmar::Point> batch;
                for (std::size_t i = 0; i < size; ++i) {
                    // n is the index across all batches, so coordinates and the red byte (n mod
                    // 256) continue from one batch to the next.
                    const auto n = static_cast<double>(written.size() + i);
                    batch.push_back(point(1000 + n * 0.5, 2000 - n * 0.25, 30 + std::fmod(n, 7),
                                          writer::rgba(static_cast<std::uint8_t>(n), 7, 200)));
                }
                writer.writeBatch(batch);
                written.insert(written.end(), batch.begin(), batch.end());
                // A batch that fails part way leaves nothing of itself behind, whichever value fails.
                const double nan = std::nan("");
                // Each bad batch has a value out of float range or a NaN, in each axis and in the
                // first or later position.
                const std::vector<quelmar::Point> failing[] = {
                    {point(0, 0, 0), point(1e300, 0, 0)}, {point(0, -1e300, 0), point(1, 1, 1)},
                    {point(0, 0, nan)},                   {point(nan, 0, 0), point(0, 0, 0)},
                    {point(0, 0, 0), point(0, nan, 0)},   {point(0, 0, -1e300)},
                };
                for (const std::vector<quelmar::Point>& bad : failing)
                    EXPECT_EQ(errorOf([&] { writer.writeBatch(bad); }), "Invalid native point coordinate");
            }
            // After finish, count reports only the records from good batches.
            writer.finish();
            EXPECT_EQ(writer.count(), written.size());
        }
        const NativeFile file{readFile(dir / "c.gspc")};
        ASSERT_EQ(file.records(), written.size());
        ASSERT_EQ(file.bytes.size(), 32 + 15 * written.size());
        EXPECT_EQ(file.bytes.substr(0, 8), std::string("GSPC\2\0\0\0", 8));
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < written.size(); ++i) {
            const quelmar::Point& p = written[i];
            const Record r = file.record(i);
            // Expected floats are computed the same way as in the writer, as (p - centre) * scale
            // cast to float, so exact equality holds. Red is the low byte of the packed colour.
            const bool same = r.x == static_cast<float>((p.x - centre[0]) * scale) &&
                              r.y == static_cast<float>((p.y - centre[1]) * scale) &&
                              r.z == static_cast<float>((p.z - centre[2]) * scale) &&
                              colorOf(r) == std::array<int, 3>{static_cast<int>(p.color & 0xFF), 7, 200};
            // Mismatches are counted instead of expected one by one, so a broken case reports once
            // rather than per record.
            wrong += same ? 0 : 1;
        }
        EXPECT_EQ(wrong, 0u) << "batches " << testing::PrintToString(sizes);
    }
}

// The header's bounds are the extremes of the stored floats, folded in record order with std::min
// and std::max: of two equal values the first stays, so a zero keeps the sign of the first zero.
TEST(NativeCloudWriter, BoundsAreTheExtremesOfTheStoredValuesInRecordOrder) {
    // Multiplied by a scale of 1.0 and cast to float, -1e-300 underflows to -0.0f.
    const double below = -1e-300; // stored as -0.0
    const std::vector<std::vector<quelmar::Point>> cases = {
        {point(0, 0, 0), point(below, below, below)}, // +0 first
        {point(below, below, below), point(0, 0, 0)}, // -0 first
        {point(below, 0, 3), point(2, below, -1), point(0, 1, below), point(-3, 0, 0)},
    };
    for (const std::vector<quelmar::Point>& points : cases) {
        TempDir dir;
        quelmar::NativeCloudWriter writer(dir / "c.gspc", points.size(), {0, 0, 0}, 1.0);
        // Splitting the points into a first batch of one and then the rest makes the fold cross a
        // batch boundary.
        writer.writeBatch(std::span(points).first(1));
        writer.writeBatch(std::span(points).subspan(1));
        writer.finish();
        const NativeFile file{readFile(dir / "c.gspc")};
        ASSERT_EQ(file.records(), points.size());
        for (int axis = 0; axis < 3; ++axis) {
            SCOPED_TRACE(axis);
            const auto value = [&](std::size_t i) {
                const Record r = file.record(i);
                return axis == 0 ? r.x : axis == 1 ? r.y : r.z;
            };
            // A reference fold with std::min and std::max in record order. Of two equal zeros it
            // keeps whichever came first.
            float low = std::numeric_limits<float>::infinity(), high = -low;
            for (std::size_t i = 0; i < points.size(); ++i) {
                low = std::min(low, value(i));
                high = std::max(high, value(i));
            }
            // Bits are compared because -0.0f == 0.0f would hide a sign difference.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(file.bound(2 * axis)), std::bit_cast<std::uint32_t>(low));
            EXPECT_EQ(std::bit_cast<std::uint32_t>(file.bound(2 * axis + 1)), std::bit_cast<std::uint32_t>(high));
        }
    }
}

TEST(NativeCloud, AnUnwritableFileIsReported) {
    OneCloud fixture({point(1, 2, 3)});
    // The directory "no" does not exist, so the file cannot be opened.
    EXPECT_EQ(errorOf([&] {
                  quelmar::nativeCloud(fixture.project, fixture.cloud, kNeutralKey, 1.0, fixture.dir / "no" / "c.gspc");
              }),
              "Cannot create native cloud");
}

TEST(NativeCloud, RecordsCarryTheDisplayedColour) {
    // With color set to 5 each byte becomes 255 minus itself: 10, 20, 30 gives 245, 235, 225 and
    // 200, 100, 0 gives 55, 155, 255.
    OneCloud fixture({point(0, 0, 0, writer::rgba(10, 20, 30)), point(1, 1, 1, writer::rgba(200, 100, 0))});
    json inverted = kNeutralKey;
    inverted["color"] = 5;
    const NativeFile file = fixture.write(inverted);
    EXPECT_EQ(colorOf(file.record(0)), (std::array<int, 3>{245, 235, 225}));
    EXPECT_EQ(colorOf(file.record(1)), (std::array<int, 3>{55, 155, 255}));
}

// A cloud large enough for many chunks and more than one write block, with edits and colours: the
// file must hold, record for record, what the visit delivers, converted as the format defines.
// (That the visit delivers the same on two threads as on one, the storage tests show.)
TEST(NativeCloud, ALargeEditedColouredCloudIsTheVisitRecordForRecord) {
    TempDir dir;
    writer::CloudSpec plan = writer::generatedCloud(writer::cloudId(1), "Large",
                                                    writer::generator(380'000, {100, 200, 0}, {400, 260, 30}));
    // 7000 points per chunk spreads the 380,000 generated points over many chunks.
    plan.chunkPoints = 7000;
    // A rotation and a box removal make the export go through edits, and the removal lowers the
    // count.
    plan.pointOps = std::vector{writer::rotationAboutZ(0.3, {10, 20, 0}),
                                writer::boxRemove({150, 150, -10}, {200, 300, 10})};
    writer::writeProject({dir / "Site.qmp", {plan}});
    quelmar::Project project = quelmar::openProject(dir / "Site.qmp");
    const quelmar::Cloud cloud = quelmar::listClouds(project).at(0);
    json key = kNeutralKey;
    key["color"] = 6;
    key["gamma"] = 2.2;
    // Feet to metres, so the coordinates are scaled as well as centred.
    const double metresPerUnit = 0.3048;
    const json result = quelmar::nativeCloud(project, cloud, key, metresPerUnit, dir / "cloud-1.gspc");
    const std::string written = readFile(dir / "cloud-1.gspc");

    // The centre is min + half the extent, taken from the cloud's recorded box.
    const double centre[3] = {cloud.minx + (cloud.maxx - cloud.minx) * 0.5, cloud.miny + (cloud.maxy - cloud.miny) * 0.5,
                              cloud.minz + (cloud.maxz - cloud.minz) * 0.5};
    // The expected file is built separately: a zeroed 32-byte header with the prefix, then records
    // appended as the visit yields points.
    std::string expected(32, '\0');
    std::memcpy(expected.data(), "GSPC\x02\x00\x00\x00", 8);
    // The bounds start at +inf for minima and -inf for maxima, so the first value replaces both.
    float bounds[6] = {INFINITY, -INFINITY, INFINITY, -INFINITY, INFINITY, -INFINITY};
    quelmar::Progress progress;
    quelmar::visitCloudExportPoints(project, cloud, quelmar::fillExportAppearance(key), progress,
                                    [&](std::span<const quelmar::Point> batch) {
                                        for (const quelmar::Point& p : batch) {
                                            const double source[3] = {p.x, p.y, p.z};
                                            for (int axis = 0; axis < 3; ++axis) {
                                                const auto v = static_cast<float>((source[axis] - centre[axis]) * metresPerUnit);
                                                bounds[2 * axis] = std::min(bounds[2 * axis], v);
                                                bounds[2 * axis + 1] = std::max(bounds[2 * axis + 1], v);
                                                expected.append(reinterpret_cast<const char*>(&v), 4);
                                            }
                                            // The first three bytes of the packed colour are
                                            // appended, in the same order as the records hold red,
                                            // green and blue.
                                            expected.append(reinterpret_cast<const char*>(&p.color), 3);
                                        }
                                    });
    // The bounds go into the header only after every record is known.
    std::memcpy(expected.data() + 8, bounds, sizeof bounds);
    EXPECT_EQ(result.at("count"), cloud.count);
    EXPECT_LT(cloud.count, 380'000u); // the crop took some
    // More than 4 MiB guarantees that the writer flushed more than one block.
    EXPECT_GT(written.size(), std::size_t{4} << 20); // more than one write block
    ASSERT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
}

} // namespace
