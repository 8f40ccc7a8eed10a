// A point file seen as layers: each E57 scan one layer with its pose applied, every other file one
// layer; what a layer's header says (name, count, colour, intensity), and reading one layer.
#include "../laz/las_builder.h"
#include "e57_scans.h"
#include "fixtures.h"
#include "reading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using sources_testing::bytesOf;
using sources_testing::readSource;
using sources_testing::rgba;
using testing_support::TempDir;

// The layers as the tests compare them, or the failure's message.
struct Description {
    // The layers found; empty when describePointSource threw.
    std::vector<quelmar::PointSourceLayer> layers;
    std::string error;
};

// Turns any std::exception from describePointSource into its message, so failures compare as
// strings with the error of readSource.
Description describe(const fs::path& source) {
    Description description;
    try {
        description.layers = quelmar::describePointSource(source);
    } catch (const std::exception& e) {
        description.error = e.what();
    }
    return description;
}

// Reads one layer into a Reading shaped like readSource's. It holds the points in sink order, the
// error text on failure, and both progress counters as they stand after the call, including after
// a throw.
sources_testing::Reading readLayer(const fs::path& source, std::size_t layer) {
    sources_testing::Reading reading;
    quelmar::Progress progress;
    try {
        quelmar::readPointSourceLayer(
            source, layer, [&](const quelmar::Point& p) { reading.points.push_back(p); }, progress);
    } catch (const std::exception& e) {
        reading.error = e.what();
    }
    reading.total = progress.total.load();
    reading.done = progress.done.load();
    return reading;
}

// Every layer in turn, the points appended, up to the first failure.
sources_testing::Reading readLayerByLayer(const fs::path& source, std::size_t layers) {
    sources_testing::Reading all;
    // The loop stops after the first layer that reports an error. That layer's points are still
    // appended, since they are inserted before its error is copied. total and done of the result
    // stay 0.
    for (std::size_t i = 0; i < layers && all.error.empty(); ++i) {
        sources_testing::Reading layer = readLayer(source, i);
        all.points.insert(all.points.end(), layer.points.begin(), layer.points.end());
        all.error = layer.error;
    }
    return all;
}

// Bit for bit, so that -0 and 0 or two NaN payloads count as different.
bool samePoints(const std::vector<quelmar::Point>& a, const std::vector<quelmar::Point>& b) {
    // Two empty vectors compare equal without passing data(), which may be null, to memcmp.
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(quelmar::Point)) == 0);
}

// ---- E57 files with several scans

using ScanPlan = testing_support::E57ScanPlan;

// sqrt(0.5). The quaternion (w, x, y, z) = (kHalfRoot, 0, 0, kHalfRoot) is the quarter turn about
// z used below, and (0, 1, 0, 0) is the half turn about x.
const double kHalfRoot = std::sqrt(0.5);

// Four scans: a named one with colour, turned a quarter about z and moved along x; an unnamed one
// with intensity only, turned half about x and moved along y; a named scan without records that
// declares colour; an unnamed one without pose, colour or intensity.
const std::vector<ScanPlan> kFourScans = {
    {"North",
     {{1, 0, 0}, {0, 2, 0}, {0, 0, 3}},
     {{255, 0, 0}, {0, 255, 0}, {10, 20, 30}},
     {},
     std::array<double, 4>{kHalfRoot, 0, 0, kHalfRoot},
     {10, 0, 0}},
    {"", {{1, 2, 3}, {4, 5, 6}}, {}, {100, 65535}, std::array<double, 4>{0, 1, 0, 0}, {0, 5, 0}},
    {"Empty", {}, {}, {}, std::nullopt, {}, true},
    {"", {{7, 8, 9}}, {}, {}, std::nullopt, {}},
};

// Unnamed scans are named "Scan " plus their 1-based position among all scans, so the second and
// fourth become Scan 2 and Scan 4. Empty counts 0 points yet has colour because it declares
// colour. Every E57 layer reports metres.
TEST(SourceLayers, EachE57ScanIsALayerDescribedByItsHeader) {
    TempDir dir;
    testing_support::writeE57Scans(dir / "site.e57", kFourScans);
    const Description description = describe(dir / "site.e57");
    ASSERT_EQ(description.error, "");
    struct Expected {
        const char* name;
        std::uint64_t count;
        bool color;
        bool intensity;
    };
    constexpr Expected kLayers[] = {
        {"North", 3, true, false},
        {"Scan 2", 2, false, true},
        {"Empty", 0, true, false},
        {"Scan 4", 1, false, false},
    };
    // The description must list exactly the four scans, in file order, with none dropped for being
    // empty or unnamed.
    ASSERT_EQ(description.layers.size(), std::size(kLayers));
    for (std::size_t i = 0; i < std::size(kLayers); ++i) {
        SCOPED_TRACE(i);
        const quelmar::PointSourceLayer& layer = description.layers[i];
        EXPECT_EQ(layer.name, kLayers[i].name);
        EXPECT_EQ(layer.pointCount, std::optional<std::uint64_t>(kLayers[i].count));
        EXPECT_EQ(layer.hasColor, kLayers[i].color);
        EXPECT_EQ(layer.hasIntensity, kLayers[i].intensity);
        EXPECT_EQ(layer.metresBy, std::optional<std::string>("E57")) << "E57 coordinates are metres";
    }
}

// An E57 scan's cartesianBounds lie in the scan's own frame: its declared box is the box around
// the bounds' corners moved by the pose. Without all six bounds, or without records, it declares
// none.
TEST(SourceLayers, AnE57ScanDeclaresTheBoxOfItsBoundsMovedByItsPose) {
    using Box = std::optional<std::array<double, 6>>;
    struct Case {
        const char* what;
        ScanPlan scan;
        Box box;
    };
    // Bounds are in the order minimum x, y, z, then maximum x, y, z, so x lies in 1..4, y in 2..6
    // and z in 3..8.
    const std::array<double, 6> bounds = {1, 2, 3, 4, 6, 8};
    // Every plan puts its points at (2, 3, 4), one point unless points says otherwise. Only the
    // pose, the bounds and the record count vary between cases.
    const auto scan = [&](std::optional<std::array<double, 4>> rotation, std::array<double, 3> translation,
                          Box scanBounds, std::size_t points = 1) {
        ScanPlan plan;
        plan.xyz.assign(points, {2, 3, 4});
        plan.rotation = rotation;
        plan.translation = translation;
        plan.bounds = scanBounds;
        return plan;
    };
    // Moved: adding (10, 20, 30) to both corners gives 11, 22, 33 and 14, 26, 38. Turned: the new
    // x is -y, in -6..-2, plus 100, giving 94..98. The new y is the old x, in 1..4, and z keeps
    // 3..8.
    const Case cases[] = {
        {"no pose", scan(std::nullopt, {}, bounds), bounds},
        {"moved", scan(testing_support::kNoRotation, {10, 20, 30}, bounds), Box{{11, 22, 33, 14, 26, 38}}},
        // A quarter turn about z takes (x, y) to (-y, x).
        {"turned", scan(std::array<double, 4>{kHalfRoot, 0, 0, kHalfRoot}, {100, 0, 0}, bounds),
         Box{{94, 1, 3, 98, 4, 8}}},
        {"no bounds", scan(testing_support::kNoRotation, {10, 20, 30}, std::nullopt), std::nullopt},
        {"no records", scan(std::nullopt, {}, bounds, 0), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        testing_support::writeE57Scans(dir / "scan.e57", {c.scan});
        const Description description = describe(dir / "scan.e57");
        ASSERT_EQ(description.error, "");
        ASSERT_EQ(description.layers.size(), 1u);
        const Box& box = description.layers[0].declaredBox;
        // A box that is missing must be missing in both. Values are compared to within 1e-9
        // because the rotation goes through sqrt(0.5).
        ASSERT_EQ(box.has_value(), c.box.has_value());
        for (std::size_t i = 0; box && i < 6; ++i)
            EXPECT_NEAR((*box)[i], (*c.box)[i], 1e-9) << i;
    }
}

TEST(SourceLayers, AnE57LayerIsItsScanWithItsPoseApplied) {
    TempDir dir;
    testing_support::writeE57Scans(dir / "site.e57", kFourScans);
    struct Expected {
        double x, y, z;
        std::uint32_t color;
        std::uint16_t intensity;
    };
    // North's (1, 0, 0) turns to (0, 1, 0) and moves to (10, 1, 0). Scan 2's half turn maps (x, y,
    // z) to (x, -y, -z), so (1, 2, 3) plus (0, 5, 0) gives (1, 3, -3). A layer without colour gets
    // kDefaultPointColor, and one without intensity gets 0.
    const std::vector<std::vector<Expected>> kLayers = {
        {{10, 1, 0, rgba(255, 0, 0), 0}, {8, 0, 0, rgba(0, 255, 0), 0}, {10, 0, 3, rgba(10, 20, 30), 0}},
        {{1, 3, -3, quelmar::kDefaultPointColor, 100}, {4, 0, -6, quelmar::kDefaultPointColor, 65535}},
        {},
        {{7, 8, 9, quelmar::kDefaultPointColor, 0}},
    };
    for (std::size_t i = 0; i < kLayers.size(); ++i) {
        SCOPED_TRACE(i);
        const auto reading = readLayer(dir / "site.e57", i);
        ASSERT_EQ(reading.error, "");
        // The progress of a layer counts only that layer's records, not the whole file's.
        EXPECT_EQ(reading.total, kLayers[i].size());
        EXPECT_EQ(reading.done, kLayers[i].size());
        ASSERT_EQ(reading.points.size(), kLayers[i].size());
        for (std::size_t j = 0; j < kLayers[i].size(); ++j) {
            const quelmar::Point& p = reading.points[j];
            EXPECT_NEAR(p.x, kLayers[i][j].x, 1e-12);
            EXPECT_NEAR(p.y, kLayers[i][j].y, 1e-12);
            EXPECT_NEAR(p.z, kLayers[i][j].z, 1e-12);
            EXPECT_EQ(p.color, kLayers[i][j].color);
            EXPECT_EQ(p.intensity, kLayers[i][j].intensity);
        }
    }
}

TEST(SourceLayers, E57LayersInTurnGiveTheWholeFilesPoints) {
    TempDir dir;
    testing_support::writeE57Scans(dir / "site.e57", kFourScans);
    const auto whole = readSource(dir / "site.e57");
    ASSERT_EQ(whole.error, "");
    // 3 + 2 + 0 + 1 points from the four scans.
    ASSERT_EQ(whole.points.size(), 6u);
    const auto layered = readLayerByLayer(dir / "site.e57", kFourScans.size());
    ASSERT_EQ(layered.error, "");
    // Concatenating the layers in order gives the whole reading, bit for bit and in the same
    // order.
    EXPECT_TRUE(samePoints(layered.points, whole.points));
}

// ---- one layer per file of the other formats

std::string lasWith(std::uint8_t minor, std::uint8_t format, std::uint32_t legacy, std::uint64_t extended,
                    std::size_t records) {
    // The header counts are set apart from the records written, so they can disagree with each
    // other or with the records. Record i has x = i, intensity 7 * i and red at 65535.
    las_testing::LasContent las;
    las.minor = minor;
    las.format = format;
    las.legacyCount = legacy;
    las.extendedCount = extended;
    for (std::size_t i = 0; i < records; ++i) {
        las_testing::RawPoint p;
        p.x = static_cast<std::int32_t>(i);
        p.intensity = static_cast<std::uint16_t>(7 * i);
        p.red = 65535;
        las.points += las_testing::pointRecord(format, p);
    }
    return las_testing::lasFile(las);
}

// One binary vertex with three float coordinates and one packed uint rgba property, the bytes
// appended by bytesOf after the header.
std::string binaryPly() {
    std::string body;
    for (float v : {1.0f, 2.0f, 3.0f})
        body += bytesOf(v);
    body += bytesOf(std::uint32_t{0xFF102030u});
    return "ply\nformat binary_little_endian 1.0\nelement vertex 1\n"
           "property float x\nproperty float y\nproperty float z\nproperty uint rgba\nend_header\n" +
           body;
}

// count is the expected pointCount, nullopt where the format states none; color and intensity are
// the expected flags of the layer.
struct FileCase {
    const char* file;
    std::string content;
    std::optional<std::uint64_t> count;
    bool color;
    bool intensity;
    // Some points have colour the description cannot promise: not all three channels, or only a
    // later vertex element or point line has it.
    bool undescribedColor = false;
};

const std::vector<FileCase>& fileCases() {
    // Built once on first use and shared by the three tests below. mesh.ply counts 2 + 1 records
    // over two vertex elements, and rgb.pcd counts 2 × 2 from WIDTH and HEIGHT. Extended.LAS takes
    // its 2 from the extended count while the legacy count is 0. A list named red gives no colour.
    static const std::vector<FileCase> kCases = {
        // LAS: colour by point format; every format has an intensity field.
        {"plain.las", lasWith(2, 0, 2, 0, 2), 2, false, true},
        {"colour.las", lasWith(2, 2, 3, 0, 3), 3, true, true},
        {"timed colour.las", lasWith(2, 3, 1, 0, 1), 1, true, true},
        {"Extended.LAS", lasWith(4, 6, 0, 2, 2), 2, false, true},
        {"extended colour.las", lasWith(4, 7, 0, 2, 2), 2, true, true},
        {"waves.las", lasWith(3, 5, 1, 0, 1), 1, true, true},
        {"nir.las", lasWith(4, 8, 1, 0, 1), 1, true, true},
        {"waves14.las", lasWith(4, 10, 0, 1, 1), 1, true, true},
        {"empty.las", lasWith(2, 1, 0, 0, 0), 0, false, true},
        // PLY: vertex counts of every vertex element; a colour needs all three channels.
        {"xyz.ply", "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\n"
                    "property float z\nend_header\n1 2 3\n4 5 6\n",
         2, false, false},
        {"rgb.ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                    "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
                    "end_header\n1 2 3 4 5 6\n",
         1, true, false},
        {"short names.ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                            "property float z\nproperty uchar r\nproperty uchar g\nproperty uchar b\n"
                            "property ushort intensity\nend_header\n1 2 3 4 5 6 7\n",
         1, true, true},
        {"red and green.ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                              "property float z\nproperty uchar red\nproperty uchar green\nend_header\n1 2 3 4 5\n",
         1, false, false, true},
        {"packed.ply", binaryPly(), 1, true, false},
        {"list named red.ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\n"
                               "property float z\nproperty list uchar uchar red\nproperty uchar green\n"
                               "property uchar blue\nend_header\n1 2 3 1 9 5 6\n",
         1, false, false, true},
        {"mesh.ply", "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\n"
                     "property float z\nproperty float intensity\nelement face 1\nproperty list uchar int "
                     "vertex_indices\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
                     "property float intensity\nproperty uint rgb\nend_header\n"
                     "1 2 3 4\n4 5 6 7\n2 0 1\n7 8 9 10 11\n",
         3, false, true, true},
        // PCD: POINTS, else WIDTH × HEIGHT.
        {"xyz.pcd", "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nPOINTS 2\nDATA ascii\n1 2 3\n4 5 6\n", 2, false, false},
        {"rgb.pcd", "FIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F U\nWIDTH 2\nHEIGHT 2\nDATA ascii\n"
                    "1 2 3 0\n1 2 3 0\n1 2 3 0\n1 2 3 0\n",
         4, true, false},
        {"rgba intensity.pcd", "FIELDS x y z rgba intensity\nSIZE 4 4 4 4 4\nTYPE F F F U F\nCOUNT 1 1 1 1 1\n"
                               "POINTS 1\nDATA ascii\n1 2 3 0 5\n",
         1, true, true},
        {"channels.pcd", "FIELDS x y z red green blue\nSIZE 4 4 4 1 1 1\nTYPE F F F U U U\nPOINTS 1\n"
                         "DATA ascii\n1 2 3 4 5 6\n",
         1, true, false},
        // Text: no count but PTS's first line; what the first point line's columns mean.
        {"xyz.xyz", "1 2 3\n4 5 6 7 8 9\n", std::nullopt, false, false, true},
        {"xyzi.txt", "# scanner export\n\n1,2,3,4\n", std::nullopt, false, true},
        {"xyzrgb.csv", "1;2;3;4;5;6\n", std::nullopt, true, false},
        {"xyzirgb.asc", "1 2 3 4 5 6 7\n", std::nullopt, true, true},
        {"counted.pts", "2\n1 2 3 -4 5 6 7\n1 2 3 -4 5 6 7\n", 2, true, true},
        {"counted xyz.PTS", "1\n1 2 3\n", 1, false, false},
        {"named.csv", "X,Y,Z,Intensity\n1,2,3,4\n", std::nullopt, false, true},
        {"named colour.txt", "x y z red green blue\n", std::nullopt, true, false},
        {"named packed.txt", "x y z rgb\n1 2 3 255\n", std::nullopt, true, false},
        {"empty.xyz", "", std::nullopt, false, false},
    };
    return kCases;
}

// A file that is not E57 describes as one layer named by its stem, so "Extended.LAS" gives
// "Extended" and "counted xyz.PTS" gives "counted xyz". The flags come from the header or, for
// text, from the first point line.
TEST(SourceLayers, AFileOfAnotherFormatIsOneLayerNamedByItsStem) {
    TempDir dir;
    for (const FileCase& c : fileCases()) {
        SCOPED_TRACE(c.file);
        testing_support::writeFile(dir / c.file, c.content);
        const Description description = describe(dir / c.file);
        ASSERT_EQ(description.error, "");
        ASSERT_EQ(description.layers.size(), 1u);
        const quelmar::PointSourceLayer& layer = description.layers[0];
        EXPECT_EQ(layer.name, fs::path(c.file).stem().string());
        EXPECT_EQ(layer.pointCount, c.count);
        EXPECT_EQ(layer.hasColor, c.color);
        EXPECT_EQ(layer.hasIntensity, c.intensity);
        EXPECT_EQ(layer.metresBy, std::nullopt) << "the file does not say its unit";
    }
}

// Layer 0 of a single-layer file must match readSource in its error, its points and both progress
// counters.
TEST(SourceLayers, TheOneLayerOfAnotherFormatIsTheWholeFile) {
    TempDir dir;
    for (const FileCase& c : fileCases()) {
        SCOPED_TRACE(c.file);
        testing_support::writeFile(dir / c.file, c.content);
        const auto whole = readSource(dir / c.file);
        const auto layer = readLayer(dir / c.file, 0);
        EXPECT_EQ(layer.error, whole.error);
        EXPECT_TRUE(samePoints(layer.points, whole.points));
        EXPECT_EQ(layer.total, whole.total);
        EXPECT_EQ(layer.done, whole.done);
    }
}

// A layer that does not say it carries colour or intensity reads with the defaults.
TEST(SourceLayers, PointsOfALayerWithoutAnAttributeKeepItsDefault) {
    TempDir dir;
    for (const FileCase& c : fileCases()) {
        SCOPED_TRACE(c.file);
        testing_support::writeFile(dir / c.file, c.content);
        const auto layer = readLayer(dir / c.file, 0);
        for (const quelmar::Point& p : layer.points) {
            if (!c.color && !c.undescribedColor) {
                EXPECT_EQ(p.color, quelmar::kDefaultPointColor);
            }
            if (!c.intensity) {
                EXPECT_EQ(p.intensity, 0);
            }
        }
    }
}

// ---- failures

TEST(SourceLayers, AFileThatCannotBeReadFailsAsReadingItWould) {
    TempDir dir;
    struct Case {
        const char* file;
        std::string content; // not written when empty
        // nullptr means the words are not fixed here; only the agreement between the three calls
        // is checked.
        const char* error;
    };
    const Case kCases[] = {
        {"missing.ply", "", "Invalid PLY signature"},
        {"missing.pcd", "", "Cannot open PCD source"},
        {"missing.xyz", "", "Cannot open text point source"},
        {"cloud.obj", "v 1 2 3\n", "Supported point sources: E57, LAS, LAZ, PLY, PCD, PTS, XYZ, CSV, TXT, ASC"},
        {"faces.ply", "ply\nformat ascii 1.0\nelement face 0\nend_header\n", "PLY has no vertex element"},
        {"flat.pcd", "FIELDS x y\nSIZE 4 4\nTYPE F F\nPOINTS 0\nDATA ascii\n", "PCD requires x, y and z fields"},
        {"packed.pcd", "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nPOINTS 0\nDATA binary_compressed\n",
         "PCD requires DATA ascii or binary; re-export binary_compressed as binary first"},
        {"uncounted.pts", "1 2 3\n", "PTS must begin with point count"},
        {"five.xyz", "# five\n1 2 3 4 5\n", "Text line 2: Expected XYZ, XYZ intensity, XYZ RGB or XYZ intensity RGB"},
        {"unnamed.csv", "x,y,q\n1,2,3\n", "Text line 2: Header requires x, y, z"},
        {"garbage.e57", std::string(2048, 'x'), nullptr},
        {"garbage.las", "LASX" + std::string(400, '\0'), nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        // Empty content leaves the file unwritten, so the missing.* cases read files that do not
        // exist.
        if (!c.content.empty())
            testing_support::writeFile(dir / c.file, c.content);
        const auto whole = readSource(dir / c.file);
        ASSERT_NE(whole.error, "");
        if (c.error) {
            EXPECT_EQ(whole.error, c.error);
        }
        EXPECT_EQ(describe(dir / c.file).error, whole.error);
        const auto layer = readLayer(dir / c.file, 0);
        EXPECT_EQ(layer.error, whole.error);
        EXPECT_TRUE(layer.points.empty());
    }
    // Missing E57, LAS and LAZ files have no fixed message here; it only has to be the same for
    // all three calls.
    for (const char* missing : {"missing.e57", "missing.las", "missing.laz"}) {
        SCOPED_TRACE(missing);
        const std::string error = readSource(dir / missing).error;
        EXPECT_NE(error, "");
        EXPECT_EQ(describe(dir / missing).error, error);
        EXPECT_EQ(readLayer(dir / missing, 0).error, error);
    }
}

TEST(SourceLayers, ALayerPastTheLastOneIsRefused) {
    TempDir dir;
    testing_support::writeE57Scans(dir / "site.e57", kFourScans);
    testing_support::writeFile(dir / "one.xyz", "1 2 3\n");
    testing_support::writeFile(dir / "one.las", lasWith(2, 0, 1, 0, 1));
    struct Case {
        const char* file;
        std::size_t layer;
    };
    // Index 4 is one past the four scans of site.e57. The single-layer files have only layer 0, so
    // layer 1 is past the end.
    constexpr Case kCases[] = {{"site.e57", 4}, {"site.e57", 1000}, {"one.xyz", 1}, {"one.las", 1}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        const auto reading = readLayer(dir / c.file, c.layer);
        EXPECT_EQ(reading.error, "Point source has no layer " + std::to_string(c.layer));
        EXPECT_TRUE(reading.points.empty());
    }
}

// A scan whose pose cannot be applied makes the whole file unreadable, so its description fails
// with the same words; the scans before it still read as layers.
TEST(SourceLayers, AnE57ScanWithABadPoseFailsTheDescription) {
    TempDir dir;
    // Only North and the second scan are written, and the second is given the quaternion (2, 0, 0,
    // 0). The reader refuses this rotation with the message below.
    std::vector<ScanPlan> scans = {kFourScans[0], kFourScans[1]};
    scans[1].rotation = std::array<double, 4>{2, 0, 0, 0};
    testing_support::writeE57Scans(dir / "bent.e57", scans);
    const auto whole = readSource(dir / "bent.e57");
    EXPECT_EQ(whole.error, "Invalid E57 scan rotation");
    EXPECT_EQ(describe(dir / "bent.e57").error, whole.error);
    const auto first = readLayer(dir / "bent.e57", 0);
    EXPECT_EQ(first.error, "");
    // The whole reading delivered the first scan's points before failing on the second, and they
    // equal layer 0's points.
    EXPECT_TRUE(samePoints(first.points, whole.points));
    EXPECT_EQ(readLayer(dir / "bent.e57", 1).error, whole.error);
}

// ---- the shared fixtures

const fs::path kFixtures(FIXTURES_DIR);

// Returns the regular files below folder whose extension, dot and case included, equals one in
// extensions, sorted for a stable order.
std::vector<fs::path> filesUnder(const fs::path& folder, std::initializer_list<std::string_view> extensions) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() &&
            std::find(extensions.begin(), extensions.end(), entry.path().extension().string()) != extensions.end())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// What an expected reading (point-dump's CSV) says: the total, whether any point has a colour other
// than the default, whether any has an intensity, and the failure.
struct ExpectedReading {
    // The count on the first line, "total,N". It can exceed points, because records the reading
    // skips are counted too.
    std::uint64_t total = 0;
    // The number of point lines: lines after the column header that are neither empty nor the
    // error.
    std::size_t points = 0;
    bool anyColor = false;
    bool anyIntensity = false;
    std::string error;
};

ExpectedReading expectedReading(const fs::path& csv) {
    ExpectedReading expected;
    const std::vector<std::string> lines = testing_support::splitText(testing_support::readFile(csv), '\n');
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == 0)
            expected.total = std::stoull(lines[i].substr(lines[i].find(',') + 1));
        else if (lines[i].starts_with("error,"))
            expected.error = lines[i].substr(6);
        else if (i > 1 && !lines[i].empty()) {
            const std::vector<std::string> fields = testing_support::splitText(lines[i], ',');
            const std::uint32_t color = rgba(static_cast<std::uint32_t>(std::stoul(fields[3])),
                                             static_cast<std::uint32_t>(std::stoul(fields[4])),
                                             static_cast<std::uint32_t>(std::stoul(fields[5])),
                                             static_cast<std::uint32_t>(std::stoul(fields[6])));
            // A colour counts only when it differs from kDefaultPointColor, so a default-coloured
            // point shows no colour.
            expected.anyColor = expected.anyColor || color != quelmar::kDefaultPointColor;
            expected.anyIntensity = expected.anyIntensity || fields[7] != "0";
            ++expected.points;
        }
    }
    return expected;
}

// The layer flags against the points the file gives: a layer without colour or intensity gives
// only defaults, and one with colour gives some colour of its own.
void checkFlagsAgainstReading(const std::vector<quelmar::PointSourceLayer>& layers, const ExpectedReading& expected) {
    const bool color = std::any_of(layers.begin(), layers.end(), [](const auto& l) { return l.hasColor; });
    const bool intensity = std::any_of(layers.begin(), layers.end(), [](const auto& l) { return l.hasIntensity; });
    if (!color) {
        EXPECT_FALSE(expected.anyColor);
    }
    if (!intensity) {
        EXPECT_FALSE(expected.anyIntensity);
    }
    if (color && expected.points > 0) {
        EXPECT_TRUE(expected.anyColor);
    }
}

TEST(SourceLayerFixtures, E57FilesAreDescribedAsTheyRead) {
    const fs::path e57 = kFixtures / "e57";
    SKIP_OR_FAIL_WITHOUT_FIXTURES(e57 / "expected");
    // Every .e57 file at any depth below the E57 fixture folder; its expected CSV is found by
    // stem.
    const std::vector<fs::path> inputs = filesUnder(e57, {".e57"});
    ASSERT_GE(inputs.size(), 37u);
    std::size_t multiScan = 0;
    for (const fs::path& input : inputs) {
        SCOPED_TRACE(input.filename().string());
        const ExpectedReading expected = expectedReading(e57 / "expected" / (input.stem().string() + ".csv"));
        const Description description = describe(input);
        const auto whole = readSource(input);
        if (!description.error.empty()) {
            // Only a file that fails to read fails its description, and with the same words.
            EXPECT_EQ(description.error, whole.error);
            EXPECT_NE(expected.error, "");
            continue;
        }
        // The layers' counts must add up to the total line, and every layer must state its count
        // and have a name.
        std::uint64_t count = 0;
        for (std::size_t i = 0; i < description.layers.size(); ++i) {
            EXPECT_FALSE(description.layers[i].name.empty());
            ASSERT_TRUE(description.layers[i].pointCount.has_value());
            count += *description.layers[i].pointCount;
        }
        EXPECT_EQ(count, expected.total);
        checkFlagsAgainstReading(description.layers, expected);
        // At least one fixture must have several scans, or the layer-by-layer comparison would
        // cover only single layers.
        multiScan += description.layers.size() > 1 ? 1 : 0;
        // Reading each described layer in turn must give the whole reading's error, its points bit
        // for bit, and as many points as the expected CSV lists.
        const auto layered = readLayerByLayer(input, description.layers.size());
        EXPECT_EQ(layered.error, whole.error);
        EXPECT_TRUE(samePoints(layered.points, whole.points));
        EXPECT_EQ(layered.points.size(), expected.points);
    }
    EXPECT_GT(multiScan, 0u);
}

// LAS and LAZ fixtures from pdal and generated, at least 59 of them. Each has an expected CSV
// under expected at its path relative to the las folder.
TEST(SourceLayerFixtures, LasAndLazFilesAreDescribedByTheirHeaders) {
    const fs::path las = kFixtures / "las";
    SKIP_OR_FAIL_WITHOUT_FIXTURES(las / "expected");
    std::vector<fs::path> inputs = filesUnder(las / "pdal", {".las", ".laz"});
    for (const fs::path& input : filesUnder(las / "generated", {".las", ".laz"}))
        inputs.push_back(input);
    ASSERT_GE(inputs.size(), 59u);
    for (const fs::path& input : inputs) {
        const std::string name = fs::relative(input, las).string();
        SCOPED_TRACE(name);
        const ExpectedReading expected = expectedReading(las / "expected" / (name + ".csv"));
        const Description description = describe(input);
        if (expected.error.starts_with("LAS/LAZ: ")) {
            // The open fails; the words after the prefix are the reference decoder's, not ours.
            EXPECT_EQ(description.error, readSource(input).error);
            EXPECT_TRUE(description.error.starts_with("LAS/LAZ: "));
            continue;
        }
        // Any other file must describe as a single layer named by its stem, counting the total
        // line of its expected reading.
        ASSERT_EQ(description.error, "");
        ASSERT_EQ(description.layers.size(), 1u);
        const quelmar::PointSourceLayer& layer = description.layers[0];
        EXPECT_EQ(layer.name, input.stem().string());
        EXPECT_EQ(layer.pointCount, std::optional<std::uint64_t>(expected.total));
        // Every LAS point format has an intensity field, so every layer must say it has one.
        EXPECT_TRUE(layer.hasIntensity);
        checkFlagsAgainstReading(description.layers, expected);
    }
}

} // namespace
