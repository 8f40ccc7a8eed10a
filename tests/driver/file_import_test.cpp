// The bridge program's file mode, end to end: point files of every format written by the tests,
// imported by the real program into packages of native clouds.
#include "../laz/las_builder.h"
#include "driver/detail/run_progress.h"
#include "e57_scans.h"
#include "fixtures.h"
#include "package/package.h"
#include "platform/files.h"
#include "platform/text.h"
#include "sources/sources.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ProcessResult;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::waitForTheFileClockToPass;
using testing_support::writeFile;

// One GSPC v2 record: the offset from the anchor in metres and the colour.
struct NativeRecord {
    float x, y, z;
    std::uint8_t red, green, blue;
    bool operator==(const NativeRecord&) const = default;
};

std::ostream& operator<<(std::ostream& out, const NativeRecord& r) {
    return out << '(' << r.x << ' ' << r.y << ' ' << r.z << " | " << int(r.red) << ' ' << int(r.green) << ' '
               << int(r.blue) << ')';
}

std::vector<NativeRecord> readNativeRecords(const fs::path& file) {
    const std::string bytes = readFile(file);
    EXPECT_EQ(bytes.substr(0, 8), std::string("GSPC\2\0\0\0", 8));
    EXPECT_EQ((bytes.size() - 32) % 15, 0u);
    std::vector<NativeRecord> records;
    for (std::size_t at = 32; at + 15 <= bytes.size(); at += 15) {
        NativeRecord r{};
        std::memcpy(&r.x, bytes.data() + at, 4);
        std::memcpy(&r.y, bytes.data() + at + 4, 4);
        std::memcpy(&r.z, bytes.data() + at + 8, 4);
        r.red = static_cast<std::uint8_t>(bytes[at + 12]);
        r.green = static_cast<std::uint8_t>(bytes[at + 13]);
        r.blue = static_cast<std::uint8_t>(bytes[at + 14]);
        records.push_back(r);
    }
    return records;
}

std::vector<quelmar::Point> readLayer(const fs::path& file, std::size_t layer) {
    std::vector<quelmar::Point> points;
    quelmar::Progress progress;
    quelmar::readPointSourceLayer(file, layer, [&](const quelmar::Point& p) { points.push_back(p); }, progress);
    return points;
}

// The layer as the package should hold it, worked out here on its own: the anchor is the centre
// of the points' box, records are offsets in metres, and the colour follows the layer's policy.
struct ExpectedLayer {
    json anchor;
    std::vector<NativeRecord> records;
};

// centre: where the records are anchored when not at the centre of the points' box.
ExpectedLayer expectedLayer(const std::vector<quelmar::Point>& points, double scale, const std::string& colour,
                            const std::optional<std::array<double, 3>>& anchoredAt = std::nullopt) {
    std::array<double, 3> low{INFINITY, INFINITY, INFINITY}, high{-INFINITY, -INFINITY, -INFINITY};
    std::uint16_t brightest = 0;
    for (const quelmar::Point& p : points) {
        const double xyz[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a) {
            low[a] = std::min(low[a], xyz[a]);
            high[a] = std::max(high[a], xyz[a]);
        }
        brightest = std::max(brightest, p.intensity);
    }
    ExpectedLayer expected;
    std::array<double, 3> centre{};
    for (int a = 0; a < 3; ++a) {
        centre[a] = anchoredAt ? (*anchoredAt)[a] : low[a] + (high[a] - low[a]) * 0.5;
        expected.anchor.push_back(centre[a] * scale);
    }
    for (const quelmar::Point& p : points) {
        NativeRecord r{static_cast<float>((p.x - centre[0]) * scale), static_cast<float>((p.y - centre[1]) * scale),
                       static_cast<float>((p.z - centre[2]) * scale), 131, 185, 214};
        if (colour == "rgb") {
            r.red = static_cast<std::uint8_t>(p.color);
            r.green = static_cast<std::uint8_t>(p.color >> 8);
            r.blue = static_cast<std::uint8_t>(p.color >> 16);
        } else if (colour == "intensity") {
            const auto grey = static_cast<std::uint8_t>(std::lround(p.intensity * 255.0 / brightest));
            r.red = r.green = r.blue = grey;
        }
        expected.records.push_back(r);
    }
    return expected;
}

std::string lasFile(std::uint8_t format, const std::vector<las_testing::RawPoint>& points,
                    const std::array<double, 6>& box = {}) {
    las_testing::LasContent las;
    las.box = box;
    las.format = format;
    las.legacyCount = static_cast<std::uint32_t>(points.size());
    las.offset = {1000, 2000, 0};
    for (const las_testing::RawPoint& p : points)
        las.points += las_testing::pointRecord(format, p);
    return las_testing::lasFile(las);
}

// A scan moved by its pose, without colour or intensity.
testing_support::E57ScanPlan movedScan(std::string name, std::vector<std::array<double, 3>> xyz,
                                       std::array<double, 3> translation) {
    testing_support::E57ScanPlan scan;
    scan.name = std::move(name);
    scan.xyz = std::move(xyz);
    scan.rotation = testing_support::kNoRotation;
    scan.translation = translation;
    return scan;
}

// Text of xyz lines.
std::string xyzText(const std::vector<std::array<double, 3>>& points) {
    std::string text;
    for (const auto& p : points)
        text += std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]) + "\n";
    return text;
}

// The test's working directory, which a child inherits, for as long as the object lives.
struct WorkingDirectory {
    fs::path before = fs::current_path();
    explicit WorkingDirectory(const fs::path& path) { fs::current_path(path); }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;
    ~WorkingDirectory() { fs::current_path(before); }
};

class FileImport : public ::testing::Test {
protected:
    ProcessResult run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "--import-files");
        return testing_support::runProcess(BRIDGE_PROGRAM, arguments);
    }

    // An import that must succeed; returns its manifest.
    json importOk(const fs::path& output, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--output", output.string()});
        const ProcessResult result = run(arguments);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        lastOut = result.out;
        lastErr = result.err;
        EXPECT_TRUE(result.out.ends_with((output / "bridge.svxbridge").string() + "\n")) << result.out;
        EXPECT_FALSE(fs::exists(output / "progress.json"));
        EXPECT_FALSE(fs::exists(output / "progress.partial"));
        return quelmar::readJsonFile(output / "bridge.svxbridge");
    }

    void expectFailure(const fs::path& output, std::vector<std::string> arguments, const std::string& message) {
        arguments.insert(arguments.begin(), {"--output", output.string()});
        const ProcessResult result = run(arguments);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, message + "\n");
        if (fs::exists(output)) {
            EXPECT_EQ(readFile(output / "error.txt"), message);
            EXPECT_FALSE(fs::exists(output / "bridge.svxbridge"));
            EXPECT_FALSE(fs::exists(output / "progress.json"));
        }
    }

    // A grid of 100 points 0.1 m apart in x and y, each well inside its own 0.1 m cube.
    fs::path gridFile(const std::string& name = "grid.xyz", double unitsPerMetre = 1) {
        std::vector<std::array<double, 3>> points;
        for (int i = 0; i < 10; ++i)
            for (int j = 0; j < 10; ++j)
                points.push_back({(0.01 + 0.1 * i) * unitsPerMetre, (0.01 + 0.1 * j) * unitsPerMetre,
                                  0.01 * unitsPerMetre});
        writeFile(dir / name, xyzText(points));
        return dir / name;
    }

    TempDir dir;
    std::string lastOut;
    std::string lastErr;
};

TEST_F(FileImport, EveryFormatBecomesLayersOfTheReadersPointsAnchoredAtTheirCentre) {
    using las_testing::RawPoint;
    writeFile(dir / "plain.xyz", "1 2 3\n4 6 8\n-2 0 1\n");
    writeFile(dir / "grey.pts", "3\n0 0 0 -2048 \n1 1 1 0\n2 2 5 2047\n");
    writeFile(dir / "colour.ply", "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\n"
                                  "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
                                  "end_header\n0 0 0 255 0 0\n10 20 30 0 128 255\n");
    writeFile(dir / "cloud.pcd", "VERSION .7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 2\n"
                                 "HEIGHT 1\nPOINTS 2\nDATA ascii\n5 5 5\n7 9 11\n");
    writeFile(dir / "survey.las", lasFile(0, {{100, 200, 300, 65535}, {-500, 0, 50, 1000}, {0, 0, 0, 0}}));
    writeFile(dir / "zero.las", lasFile(0, {{100, 200, 300, 0}, {-500, 0, 50, 0}}));
    writeFile(dir / "rgb.las", lasFile(2, {{1, 2, 3, 7, 0, 0, 0, 65535, 0, 256}, {9, 8, 7, 9, 0, 0, 0, 0, 65535, 0}}));
    writeFile(dir / "black.las", lasFile(2, {{1, 2, 3, 700, 0, 0, 0, 0, 0, 0}, {9, 8, 7, 1400, 0, 0, 0, 0, 0, 0}}));
    testing_support::writeE57Scans(dir / "site.e57", {movedScan("North", {{0, 0, 0}, {2, 4, 6}}, {100, 0, 0}),
                                                   movedScan("South", {{1, 1, 1}}, {0, -50, 0})});

    struct Case {
        const char* file;
        std::size_t layer;
        const char* name;
        const char* colour;
        double scale; // the file's metres per unit under --unit-scale 0.01
    };
    const Case cases[] = {
        {"plain.xyz", 0, "plain", "uniform", 0.01},   {"grey.pts", 0, "grey", "intensity", 0.01},
        {"colour.ply", 0, "colour", "rgb", 0.01},     {"cloud.pcd", 0, "cloud", "uniform", 0.01},
        {"survey.las", 0, "survey", "intensity", 0.01}, {"zero.las", 0, "zero", "uniform", 0.01},
        {"rgb.las", 0, "rgb", "rgb", 0.01},           {"black.las", 0, "black", "intensity", 0.01},
        {"site.e57", 0, "North", "uniform", 1},
        {"site.e57", 1, "South", "uniform", 1},
    };
    std::vector<std::string> arguments = {"--unit-scale", "0.01"};
    for (const char* file : {"plain.xyz", "grey.pts", "colour.ply", "cloud.pcd", "survey.las", "zero.las", "rgb.las",
                             "black.las", "site.e57"})
        arguments.push_back((dir / file).string());
    const json manifest = importOk(dir / "package", arguments);
    EXPECT_EQ(quelmar::validatePackage(manifest), 1.0);
    EXPECT_EQ(manifest.at("source"), "files");
    EXPECT_EQ(manifest.at("transfer_format"), "gspc-v2");
    EXPECT_EQ(manifest.at("warnings"), json::array());
    EXPECT_EQ(manifest.at("options"), (json{{"max_points", nullptr}, {"spacing", nullptr}, {"unit_scale", 0.01}}));
    ASSERT_EQ(manifest.at("sources").size(), 9u);
    EXPECT_EQ(manifest["sources"][8].at("layers"), 2);
    EXPECT_EQ(manifest["sources"][8].at("size"), fs::file_size(dir / "site.e57"));
    ASSERT_EQ(manifest.at("layers").size(), std::size(cases));

    std::size_t fileIndex = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.file) + " layer " + std::to_string(c.layer));
        if (i > 0 && c.layer == 0)
            ++fileIndex;
        const json& entry = manifest["layers"][i];
        const std::vector<quelmar::Point> points = readLayer(dir / c.file, c.layer);
        const ExpectedLayer expected = expectedLayer(points, c.scale, c.colour);
        EXPECT_EQ(entry.at("file"), "cloud-" + std::to_string(i + 1) + ".gspc");
        EXPECT_EQ(entry.at("name"), c.name);
        EXPECT_EQ(entry.at("id"), "file-" + std::to_string(fileIndex + 1) + "/layer-" + std::to_string(c.layer + 1));
        EXPECT_EQ(entry.at("source"), fileIndex);
        EXPECT_EQ(entry.at("source_layer"), c.layer);
        EXPECT_EQ(entry.at("color"), c.colour);
        EXPECT_EQ(entry.at("count"), points.size());
        EXPECT_EQ(entry.at("source_count"), points.size());
        EXPECT_EQ(entry.at("spacing_m"), 0);
        EXPECT_EQ(entry.at("anchor_m"), expected.anchor);
        EXPECT_EQ(readNativeRecords(dir / "package" / entry.at("file").get<std::string>()), expected.records);
    }
    EXPECT_NE(lastOut.find("Layer 2/10 \"grey\": 3 of 3 points kept, colour intensity\nStreamed 2/10\n"),
              std::string::npos)
        << lastOut;
}

// A binary PLY of the points, its coordinates of the given type; with a colour made from each
// point's number, or with an intensity and no colour.
std::string binaryPly(const std::vector<std::array<double, 3>>& xyz, const std::string& type, bool withIntensity) {
    std::string text = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(xyz.size()) +
                       "\nproperty " + type + " x\nproperty " + type + " y\nproperty " + type + " z\n" +
                       (withIntensity ? "property ushort intensity\n"
                                      : "property uchar red\nproperty uchar green\nproperty uchar blue\n") +
                       "end_header\n";
    const auto put = [&text](const auto value) { text.append(reinterpret_cast<const char*>(&value), sizeof value); };
    for (std::size_t i = 0; i < xyz.size(); ++i) {
        for (const double value : xyz[i]) {
            if (type == "float")
                put(static_cast<float>(value));
            else
                put(value);
        }
        if (withIntensity)
            put(static_cast<std::uint16_t>(i * 7 % 1000));
        else
            for (const std::size_t byte : {i % 251, i % 13 * 19, 200 - i % 200})
                put(static_cast<std::uint8_t>(byte));
    }
    return text;
}

// The bytes of a whole layer's cloud: the header with the extremes of the stored records, as the
// writer folds them, then the records.
std::string expectedCloud(const std::vector<quelmar::Point>& points, const std::string& colour) {
    const std::vector<NativeRecord> records = expectedLayer(points, 1, colour).records;
    std::array<float, 3> low{INFINITY, INFINITY, INFINITY}, high{-INFINITY, -INFINITY, -INFINITY};
    std::string body;
    for (const NativeRecord& r : records) {
        const float xyz[3] = {r.x, r.y, r.z};
        for (int a = 0; a < 3; ++a) {
            low[a] = xyz[a] < low[a] ? xyz[a] : low[a];
            high[a] = high[a] < xyz[a] ? xyz[a] : high[a];
        }
        body.append(reinterpret_cast<const char*>(xyz), sizeof xyz);
        body += {static_cast<char>(r.red), static_cast<char>(r.green), static_cast<char>(r.blue)};
    }
    std::string bytes("GSPC\2\0\0\0", 8);
    for (int a = 0; a < 3; ++a)
        for (const float bound : {low[a], high[a]})
            bytes.append(reinterpret_cast<const char*>(&bound), sizeof bound);
    return bytes + body;
}

// A layer without a box to anchor it is read once for its extent. Its points may be held from
// that reading and written from memory, as floats when every coordinate is one: the cloud must be
// the one a second reading of the file writes, whatever the coordinates are and however many
// points there are for the memory allowed.
TEST_F(FileImport, ALayerWrittenFromThePointsHeldIsTheOneASecondReadingWrites) {
    std::vector<std::array<double, 3>> floats = {{-1, 2.5, -0.0}, {-0.0, -3, 1e-3}, {1, 0.25, 7}};
    // Grid coordinates to the millimetre, which a float holds only to a few centimetres.
    std::vector<std::array<double, 3>> decimals = {
        {500000.101, 4000000.202, 300.303}, {500001.707, 3999998.121, 303.303}, {500000.5, 4000001.919, 299.5}};
    std::vector<std::array<double, 3>> lateDecimal; // floats up to a last point that is none
    for (int i = 0; i < 1000; ++i)
        lateDecimal.push_back({500000 + i * 0.5, 4000000 - i * 0.25, i % 7 * 1.5});
    lateDecimal.push_back({500000.101, 3999999.909, 0.303});
    std::vector<std::array<double, 3>> beyondMemory; // more floats than 1 MiB holds
    for (int i = 0; i < 70000; ++i)
        beyondMemory.push_back({i % 300 * 0.125, i / 300 * 0.0625, i % 11 * 0.5});
    struct Case {
        const char* file;
        std::string content;
        const char* colour;
    };
    const Case cases[] = {
        {"floats.ply", binaryPly(floats, "float", false), "rgb"},
        {"doubles.ply", binaryPly(decimals, "double", false), "rgb"},
        {"double_floats.ply", binaryPly(floats, "double", false), "rgb"},
        {"late.ply", binaryPly(lateDecimal, "double", false), "rgb"},
        {"grey.ply", binaryPly(floats, "float", true), "intensity"},
        {"grey_doubles.ply", binaryPly(decimals, "double", true), "intensity"},
        {"beyond.ply", binaryPly(beyondMemory, "float", false), "rgb"},
        {"beyond.xyz", xyzText(beyondMemory), "uniform"},
    };
    std::vector<std::string> arguments = {"--max-memory-mb", "1"};
    for (const Case& c : cases) {
        writeFile(dir / c.file, c.content);
        arguments.push_back((dir / c.file).string());
    }
    const json manifest = importOk(dir / "package", arguments);
    ASSERT_EQ(manifest.at("layers").size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].file);
        const std::vector<quelmar::Point> points = readLayer(dir / cases[i].file, 0);
        const json& entry = manifest["layers"][i];
        EXPECT_EQ(entry.at("color"), cases[i].colour);
        EXPECT_EQ(entry.at("count"), points.size());
        EXPECT_EQ(entry.at("anchor_m"), expectedLayer(points, 1, cases[i].colour).anchor);
        EXPECT_TRUE(readFile(dir / "package" / entry.at("file").get<std::string>()) ==
                    expectedCloud(points, cases[i].colour));
    }
}

TEST_F(FileImport, AColourLayerInTheBoxItsFileDeclaresIsAnchoredAtTheBoxCentre) {
    // Points at x 1000.01 .. 1000.05, y 2000.02 .. 2000.04, z 0.03 .. 0.09 (offset 1000, 2000, 0).
    const std::vector<las_testing::RawPoint> coloured = {{1, 2, 3, 100, 0, 0, 0, 65535, 0, 256},
                                                         {5, 4, 9, 300, 0, 0, 0, 0, 65535, 0}};
    const std::vector<las_testing::RawPoint> black = {{1, 2, 3, 100, 0, 0, 0, 0, 0, 0},
                                                      {5, 4, 9, 300, 0, 0, 0, 0, 0, 0}};
    const std::array<double, 6> holds = {1000, 2000, 0, 1000.1, 2000.1, 0.1};
    const std::array<double, 6> misses = {1000.02, 2000, 0, 1000.1, 2000.1, 0.1}; // x from 1000.01
    // Holds the points, but its centre lies 100 m from them: float records would lose precision.
    const std::array<double, 6> loose = {1000, 2000, 0, 1200, 2200, 0.1};
    struct Case {
        const char* name;
        std::string las;
        const char* colour;
        std::optional<std::array<double, 3>> anchoredAt; // none: the points' centre
    };
    const Case cases[] = {
        {"box holds the points", lasFile(2, coloured, holds), "rgb", std::array<double, 3>{1000.05, 2000.05, 0.05}},
        {"a point outside the box", lasFile(2, coloured, misses), "rgb", std::nullopt},
        {"a box far larger than the points", lasFile(2, coloured, loose), "rgb", std::nullopt},
        {"no box", lasFile(2, coloured), "rgb", std::nullopt},
        {"colours all black", lasFile(2, black, holds), "intensity", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A file of its own each: rewritten in place within the clock's resolution, with the same
        // size, a file looks unchanged, and its earlier cloud would come from the cache.
        const fs::path file = dir / ("scan-" + std::to_string(&c - cases) + ".las");
        writeFile(file, c.las);
        const fs::path package = dir / ("package-" + std::to_string(&c - cases));
        const json manifest = importOk(package, {file.string()});
        const ExpectedLayer expected = expectedLayer(readLayer(file, 0), 1, c.colour, c.anchoredAt);
        const json& layer = manifest["layers"][0];
        EXPECT_EQ(layer.at("color"), c.colour);
        EXPECT_EQ(layer.at("anchor_m"), expected.anchor);
        EXPECT_EQ(layer.at("count"), 2);
        EXPECT_EQ(layer.at("bounds").at("min"), json::array({1000.01, 2000.02, 0.03}));
        EXPECT_EQ(readNativeRecords(package / "cloud-1.gspc"), expected.records);
    }
    // A budget the file's declared count stays within keeps the layer whole, as without one; a
    // smaller budget thins it.
    const json within = importOk(dir / "within", {"--max-points", "2", (dir / "scan-0.las").string()});
    EXPECT_EQ(within["layers"][0].at("anchor_m"), json::array({1000.05, 2000.05, 0.05}));
    EXPECT_EQ(within["layers"][0].at("spacing_m"), 0);
    EXPECT_EQ(readFile(dir / "within" / "cloud-1.gspc"), readFile(dir / "package-0" / "cloud-1.gspc"));
    const json over = importOk(dir / "over", {"--max-points", "1", (dir / "scan-0.las").string()});
    EXPECT_EQ(over["layers"][0].at("count"), 1);
    EXPECT_GT(over["layers"][0].at("spacing_m").get<double>(), 0);
}

// Many writers store 0..255 in LAS's 16-bit colour fields: a layer whose largest value is at most
// 255 takes the values as the bytes, in whichever way its cloud is written.
TEST_F(FileImport, LasColoursStoredAsBytesComeInAsThoseBytes) {
    using las_testing::RawPoint;
    using Rgb = std::array<int, 3>;
    const std::vector<RawPoint> bytes = {{1, 2, 3, 100, 0, 0, 0, 255, 0, 17},
                                         {5, 4, 9, 300, 0, 0, 0, 0, 128, 255},
                                         {3, 3, 3, 200, 0, 0, 0, 1, 1, 1}};
    const std::vector<RawPoint> sixteen = {{1, 2, 3, 100, 0, 0, 0, 65535, 0, 256},
                                           {5, 4, 9, 300, 0, 0, 0, 0, 65535, 0},
                                           {3, 3, 3, 200, 0, 0, 0, 257, 514, 771}};
    // Coordinates of whole metres, which a float holds exactly.
    const std::vector<RawPoint> bytesOnWholeMetres = {{100, 200, 300, 100, 0, 0, 0, 255, 0, 17},
                                                      {500, 400, 900, 300, 0, 0, 0, 0, 128, 255},
                                                      {300, 300, 300, 200, 0, 0, 0, 1, 1, 1}};
    const std::array<double, 6> holds = {1000, 2000, 0, 1000.1, 2000.1, 0.1};
    const std::array<double, 6> noBox = {1, 1, 1, 0, 0, 0}; // its minimum beyond its maximum
    const std::vector<Rgb> asStored = {{0, 128, 255}, {1, 1, 1}, {255, 0, 17}};
    const std::vector<Rgb> scaled = {{0, 255, 0}, {1, 2, 3}, {255, 0, 0}};
    struct Case {
        const char* name;
        std::string las;
        std::vector<std::string> options;
        std::vector<Rgb> colours; // sorted
    };
    const Case cases[] = {
        {"bytes, box that holds the points", lasFile(2, bytes, holds), {}, asStored},
        {"bytes, no box", lasFile(2, bytes), {}, asStored},
        {"bytes, a box that is none, float coordinates", lasFile(2, bytesOnWholeMetres, noBox), {}, asStored},
        {"bytes, thinned", lasFile(2, bytes, holds), {"--spacing", "0.001"}, asStored},
        {"bytes, budget", lasFile(2, bytes), {"--max-points", "2"}, {}},
        {"16-bit, box that holds the points", lasFile(2, sixteen, holds), {}, scaled},
        {"16-bit, thinned", lasFile(2, sixteen), {"--spacing", "0.001"}, scaled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string n = std::to_string(&c - cases);
        const fs::path file = dir / ("scan-" + n + ".las");
        writeFile(file, c.las);
        std::vector<std::string> arguments = c.options;
        arguments.push_back(file.string());
        const json manifest = importOk(dir / ("package-" + n), arguments);
        EXPECT_EQ(manifest["layers"][0].at("color"), "rgb");
        std::vector<Rgb> colours;
        for (const NativeRecord& r : readNativeRecords(dir / ("package-" + n) / "cloud-1.gspc"))
            colours.push_back({r.red, r.green, r.blue});
        std::sort(colours.begin(), colours.end());
        if (c.colours.empty()) { // thinned to fewer points: each kept one has its stored bytes
            EXPECT_EQ(colours.size(), 2u);
            for (const Rgb& colour : colours)
                EXPECT_NE(std::find(asStored.begin(), asStored.end(), colour), asStored.end())
                    << colour[0] << ' ' << colour[1] << ' ' << colour[2];
        } else {
            EXPECT_EQ(colours, c.colours);
        }
    }
}

// An E57 scan declares its box by its cartesianBounds, in its own frame, moved by its pose.
TEST_F(FileImport, AColourScanInTheBoxItsE57FileDeclaresIsAnchoredAtTheBoxCentre) {
    struct Case {
        const char* name;
        std::array<double, 6> bounds; // in the scan's frame
        std::optional<std::array<double, 3>> anchoredAt; // none: the points' centre
    };
    const Case cases[] = {
        {"bounds hold the points", {0.5, 0.5, 0, 3.5, 2.5, 1.5}, std::array<double, 3>{502, 101.5, 10.75}},
        {"a point outside the bounds", {0.5, 0.5, 0, 3.5, 2.5, 0.5}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::E57ScanPlan scan = movedScan("Fasáda", {{1, 1, 0.25}, {3, 2, 1}}, {500, 100, 10});
        scan.rgb = {{255, 0, 0}, {0, 0, 255}};
        scan.bounds = c.bounds;
        const fs::path file = dir / ("scan-" + std::to_string(&c - cases) + ".e57");
        testing_support::writeE57Scans(file, {scan});
        const fs::path package = dir / ("package-" + std::to_string(&c - cases));
        const json manifest = importOk(package, {file.string()});
        const ExpectedLayer expected = expectedLayer(readLayer(file, 0), 1, "rgb", c.anchoredAt);
        const json& layer = manifest["layers"][0];
        EXPECT_EQ(layer.at("color"), "rgb");
        EXPECT_EQ(layer.at("anchor_m"), expected.anchor);
        EXPECT_EQ(layer.at("bounds").at("min"), json::array({501, 101, 10.25}));
        EXPECT_EQ(readNativeRecords(package / "cloud-1.gspc"), expected.records);
    }
}

// A scan without records (a placeholder of a registered project) is left out with a warning; the
// other layers keep the cloud file and id they would have beside a scan with points.
TEST_F(FileImport, AScanWithoutPointsIsLeftOutWithAWarningAndTheOthersComeIn) {
    const testing_support::E57ScanPlan north = movedScan("North", {{0, 0, 0}, {2, 4, 6}}, {100, 0, 0});
    const testing_support::E57ScanPlan empty = movedScan("Placeholder", {}, {});
    const fs::path grid = gridFile();
    struct Case {
        const char* name;
        std::vector<testing_support::E57ScanPlan> scans;
        std::size_t full;  // the scan with points
        std::size_t empty; // the one without
    };
    const Case cases[] = {
        {"empty scan last", {north, empty}, 0, 1},
        {"empty scan first", {empty, north}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string n = std::to_string(&c - cases);
        const fs::path file = dir / ("site-" + n + ".e57");
        testing_support::writeE57Scans(file, c.scans);
        const fs::path package = dir / ("package-" + n);
        const json manifest = importOk(package, {file.string(), grid.string()});
        const std::string warning =
            "Scan " + std::to_string(c.empty + 1) + " \"Placeholder\" of " + file.string() + " has no points and was left out";
        EXPECT_EQ(manifest.at("warnings"), json::array({warning}));
        EXPECT_NE(lastErr.find(warning + "\n"), std::string::npos) << lastErr;
        EXPECT_NE(lastOut.find("Skipped " + std::to_string(c.empty + 1) + "/3\n"), std::string::npos) << lastOut;
        EXPECT_EQ(manifest["sources"][0].at("layers"), 2);
        ASSERT_EQ(manifest.at("layers").size(), 2u);
        const json& scan = manifest["layers"][0];
        EXPECT_EQ(scan.at("name"), "North");
        EXPECT_EQ(scan.at("file"), "cloud-" + std::to_string(c.full + 1) + ".gspc");
        EXPECT_EQ(scan.at("id"), "file-1/layer-" + std::to_string(c.full + 1));
        EXPECT_EQ(scan.at("source_layer"), c.full);
        EXPECT_EQ(readNativeRecords(package / scan.at("file").get<std::string>()),
                  expectedLayer(readLayer(file, c.full), 1, "uniform").records);
        EXPECT_FALSE(fs::exists(package / ("cloud-" + std::to_string(c.empty + 1) + ".gspc")));
        EXPECT_EQ(manifest["layers"][1].at("file"), "cloud-3.gspc");
        EXPECT_EQ(manifest["layers"][1].at("id"), "file-2/layer-1");
    }
}

TEST_F(FileImport, ALazFileReadsAsItsReaderReadsIt) {
    SKIP_OR_FAIL_WITHOUT_FIXTURES(fs::path(FIXTURES_DIR) / "las" / "generated");
    const fs::path laz = fs::path(FIXTURES_DIR) / "las" / "generated" / "fmt3_200k.laz";
    ASSERT_TRUE(fs::exists(laz)) << laz;
    const json manifest = importOk(dir / "package", {laz.string()});
    const std::vector<quelmar::Point> points = readLayer(laz, 0);
    const ExpectedLayer expected = expectedLayer(points, 1, "rgb");
    EXPECT_EQ(manifest["layers"][0].at("anchor_m"), expected.anchor);
    EXPECT_EQ(readNativeRecords(dir / "package" / "cloud-1.gspc"), expected.records);
}

TEST_F(FileImport, SpacingKeepsThePointNearestEachCubeCentre) {
    // Cubes of 1 m: of each cube's points, the one nearest its centre stays, in the order the
    // cubes were first occupied. Given in millimetres under --unit-scale 0.001, the same points.
    const std::vector<std::array<double, 3>> metres = {
        {0.1, 0.1, 0.1}, {1.2, 0.5, 0.5}, {0.45, 0.55, 0.5}, {0.9, 0.9, 0.9},
        {1.6, 0.5, 0.5}, {0.5, 0.5, 3.2}, {1.5, 0.45, 0.45}};
    const std::vector<std::array<double, 3>> kept = {{0.45, 0.55, 0.5}, {1.5, 0.45, 0.45}, {0.5, 0.5, 3.2}};
    struct Case {
        const char* spacing;
        double unitsPerMetre;
    };
    for (const Case c : {Case{"1", 1}, Case{"1", 1000}, Case{"0.999", 1}, Case{"0.999", 1000}}) {
        SCOPED_TRACE(std::string(c.spacing) + " m, " + std::to_string(c.unitsPerMetre) + " units a metre");
        std::vector<std::array<double, 3>> given;
        for (const auto& p : metres)
            given.push_back({p[0] * c.unitsPerMetre, p[1] * c.unitsPerMetre, p[2] * c.unitsPerMetre});
        TempDir run;
        writeFile(run / "cubes.xyz", xyzText(given));
        const json manifest = importOk(run / "package", {"--spacing", c.spacing, "--unit-scale",
                                                          std::to_string(1 / c.unitsPerMetre), (run / "cubes.xyz").string()});
        const json& entry = manifest["layers"][0];
        EXPECT_EQ(entry.at("count"), 3);
        EXPECT_EQ(entry.at("source_count"), 7);
        EXPECT_EQ(entry.at("spacing_m"), std::stod(c.spacing));
        const std::vector<NativeRecord> records = readNativeRecords(run / "package" / "cloud-1.gspc");
        ASSERT_EQ(records.size(), 3u);
        // The box of the kept points is x 0.45..1.5, y 0.45..0.55, z 0.45..3.2.
        const std::array<double, 3> centre = {0.975, 0.5, 1.825};
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t a = 0; a < 3; ++a)
                EXPECT_NEAR((&records[i].x)[a], kept[i][a] - centre[a], 1e-5) << i << ", axis " << a;
        EXPECT_NE(lastOut.find("3 of 7 points kept at " + std::string(c.spacing) + " m spacing"), std::string::npos);
    }
}

TEST_F(FileImport, MaxPointsChoosesTheFinestLadderSpacingThatFits) {
    const fs::path grid = gridFile();
    // Every 0.1 m cube holds one point: 100 do not fit 99, 0.2 m cubes (25) do.
    const json thinned = importOk(dir / "thinned", {"--max-points", "99", grid.string()});
    EXPECT_EQ(thinned["layers"][0].at("count"), 25);
    EXPECT_EQ(thinned["layers"][0].at("source_count"), 100);
    EXPECT_EQ(thinned["layers"][0].at("spacing_m"), 0.2);
    EXPECT_EQ(thinned.at("options").at("max_points"), 99);
    EXPECT_NE(lastOut.find("Layer 1/1 \"grid\": 25 of 100 points kept at 0.2 m spacing, colour uniform\n"),
              std::string::npos)
        << lastOut;
    // The same spacing asked for directly keeps the same points.
    importOk(dir / "spaced", {"--spacing", "0.2", grid.string()});
    EXPECT_EQ(readFile(dir / "spaced" / "cloud-1.gspc"), readFile(dir / "thinned" / "cloud-1.gspc"));

    // Within the budget, the layer is kept whole, in file order.
    const json whole = importOk(dir / "whole", {"--max-points", "100", grid.string()});
    EXPECT_EQ(whole["layers"][0].at("count"), 100);
    EXPECT_EQ(whole["layers"][0].at("spacing_m"), 0);
    EXPECT_EQ(readNativeRecords(dir / "whole" / "cloud-1.gspc"),
              expectedLayer(readLayer(grid, 0), 1, "uniform").records);
}

TEST_F(FileImport, TheSameFilesGiveTheSameBytes) {
    SKIP_OR_FAIL_WITHOUT_FIXTURES(fs::path(FIXTURES_DIR) / "las" / "generated");
    const fs::path laz = fs::path(FIXTURES_DIR) / "las" / "generated" / "fmt3_chunk100.laz";
    ASSERT_TRUE(fs::exists(laz)) << laz;
    const std::vector<std::string> files = {gridFile().string(), laz.string()};
    for (const char* budget : {"5000", "1000000"}) {
        SCOPED_TRACE(budget);
        TempDir first, second; // apart, so that no cache links the two
        std::vector<std::string> arguments = {"--max-points", budget};
        arguments.insert(arguments.end(), files.begin(), files.end());
        importOk(first / "p", arguments);
        importOk(second / "p", arguments);
        for (std::size_t n = 1; n <= files.size(); ++n) {
            const std::string cloud = "cloud-" + std::to_string(n) + ".gspc";
            EXPECT_EQ(readFile(first / "p" / cloud), readFile(second / "p" / cloud));
        }
        EXPECT_EQ(readFile(first / "p" / "bridge.svxbridge"), readFile(second / "p" / "bridge.svxbridge"));
    }
}

// A layer kilometres wide is more likely a file in millimetres read as metres. Its unit is in
// doubt, for the add-on to ask about, only where a unit given for the file would change it: an E57
// file's coordinates are metres by its standard.
TEST_F(FileImport, ALayerKilometresWideIsWarnedAboutUnlessItsUnitIsGiven) {
    writeFile(dir / "site.xyz", "0 0 0\n10000 20 5\n");
    writeFile(dir / "survey.ply", "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\n"
                                  "property float z\nend_header\n0 0 0\n20 7000 5\n");
    writeFile(dir / "microns.xyz", "0 0 0\n10000000 20 5\n");
    writeFile(dir / "room.xyz", "0 0 0\n4999 20 5\n");
    testing_support::writeE57Scans(dir / "scan.e57", {movedScan("Station", {{0, 0, 0}, {10000, 20, 5}}, {0, 0, 0})});
    const std::string site = (dir / "site.xyz").string(), survey = (dir / "survey.ply").string(),
                      microns = (dir / "microns.xyz").string(), room = (dir / "room.xyz").string(),
                      scan = (dir / "scan.e57").string();
    const std::string e57Warning = "Layer \"Station\" of " + scan +
                                   " is 10000 m across; E57 coordinates are metres, check the file's scale";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string warning; // empty: none
        bool unitInDoubt;
        json bounds; // null: not checked
    };
    const Case cases[] = {
        {"wide text file",
         {site},
         "Layer \"site\" of " + site + " is 10000 m across; if its coordinates are millimetres, use --unit-scale 0.001",
         true,
         nullptr},
        {"the same in millimetres",
         {"--unit-scale", "0.001", site},
         "",
         false,
         json{{"max", {10.0, 0.02, 0.005}}, {"min", {0, 0, 0}}}},
        {"wide PLY file",
         {survey},
         "Layer \"survey\" of " + survey + " is 7000 m across; if its coordinates are millimetres, use --unit-scale 0.001",
         true,
         nullptr},
        {"wide even in the unit given",
         {"--unit-scale", "0.001", microns},
         "Layer \"microns\" of " + microns + " is 10000 m across",
         true,
         nullptr},
        {"narrow text file", {room}, "", false, nullptr},
        {"wide E57 scan", {scan}, e57Warning, false, nullptr},
        {"wide E57 scan, unit given", {"--unit-scale", "0.001", scan}, e57Warning, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json manifest = importOk(dir / ("package-" + std::to_string(&c - cases)), c.arguments);
        EXPECT_EQ(lastErr, c.warning.empty() ? "" : c.warning + "\n");
        EXPECT_EQ(manifest.at("warnings"), c.warning.empty() ? json::array() : json::array({c.warning}));
        EXPECT_EQ(manifest["layers"][0].value("unit_in_doubt", json()), c.unitInDoubt);
        if (!c.bounds.is_null()) {
            EXPECT_EQ(manifest["layers"][0].at("bounds"), c.bounds);
        }
    }
}

TEST_F(FileImport, UnchangedFilesComeFromTheCacheAndChangedOnesAreReadAgain) {
    const fs::path grid = gridFile();
    writeFile(dir / "site.xyz", "0 0 0\n10000 20 5\n");
    const std::vector<std::string> files = {grid.string(), (dir / "site.xyz").string()};
    const json first = importOk(dir / "revs" / "r1", files);
    EXPECT_NE(lastOut.find("Streamed 1/2\n"), std::string::npos);
    EXPECT_NE(lastOut.find("Streamed 2/2\n"), std::string::npos);

    const json second = importOk(dir / "revs" / "r2", files);
    EXPECT_NE(lastOut.find("Reused 1/2\n"), std::string::npos);
    EXPECT_NE(lastOut.find("Reused 2/2\n"), std::string::npos);
    EXPECT_EQ(second.at("layers"), first.at("layers"));
    EXPECT_EQ(second.at("warnings"), first.at("warnings"));
    EXPECT_EQ(second.at("warnings").size(), 1u);
    // The wide layer's unit is as much in doubt when its cloud comes from the cache.
    EXPECT_EQ(first["layers"][1].value("unit_in_doubt", json()), true);
    EXPECT_EQ(second["layers"][1].value("unit_in_doubt", json()), true);
    EXPECT_EQ(second["layers"][0].value("unit_in_doubt", json()), false);
    for (const char* cloud : {"cloud-1.gspc", "cloud-2.gspc"})
        EXPECT_EQ(testing_support::fileIdentity(dir / "revs" / "r2" / cloud),
                  testing_support::fileIdentity(dir / "revs" / "r1" / cloud));

    // Other options are another cloud.
    importOk(dir / "revs" / "r3", {"--spacing", "0.2", grid.string()});
    EXPECT_NE(lastOut.find("Streamed 1/1\n"), std::string::npos);

    // A new modification time, then a new size, each make the file's layer be read again.
    fs::last_write_time(grid, fs::last_write_time(grid) + std::chrono::seconds(5));
    importOk(dir / "revs" / "r4", files);
    EXPECT_NE(lastOut.find("Streamed 1/2\n"), std::string::npos);
    EXPECT_NE(lastOut.find("Reused 2/2\n"), std::string::npos);
    writeFile(grid, readFile(grid) + "5 5 5\n");
    const json fifth = importOk(dir / "revs" / "r5", files);
    EXPECT_NE(lastOut.find("Streamed 1/2\n"), std::string::npos);
    EXPECT_EQ(fifth["layers"][0].at("count"), 101);
}

// Copy tools keep a file's modification time: a file replaced by one of the same size, whose time
// is then set back, is another file all the same, and its new points come in.
TEST_F(FileImport, AFileReplacedWithTheSameSizeAndTimeIsReadAgain) {
    struct Case {
        const char* name;
        bool inPlace; // rewritten as cp -p does, or renamed over as an editor saves
    };
    for (const Case& c : {Case{"rewritten in place", true}, Case{"renamed over", false}}) {
        SCOPED_TRACE(c.name);
        const std::string n = c.inPlace ? "1" : "2";
        const fs::path file = dir / ("site-" + n + ".xyz");
        writeFile(file, "1 2 3\n4 5 6\n");
        // A whole second, which the C++ library of every build sets exactly (the Windows one
        // drops the fraction), so that the time set back is the very time the first run saw.
        const fs::file_time_type written = std::chrono::floor<std::chrono::seconds>(fs::last_write_time(file));
        fs::last_write_time(file, written);
        const json first = importOk(dir / "revs" / ("first-" + n), {file.string()});
        EXPECT_NE(lastOut.find("Streamed 1/1\n"), std::string::npos);
        EXPECT_EQ(first["layers"][0].at("bounds").at("max"), json::array({4.0, 5.0, 6.0}));
        if (c.inPlace) {
            EXPECT_TRUE(waitForTheFileClockToPass(file, dir / "probe")) << "the file system's clock stood still for 10 s";
            writeFile(file, "7 8 9\n4 5 6\n");
        } else {
            writeFile(dir / "new.xyz", "7 8 9\n4 5 6\n");
            fs::rename(dir / "new.xyz", file);
        }
        fs::last_write_time(file, written);
        ASSERT_EQ(fs::last_write_time(file), written);
        const json second = importOk(dir / "revs" / ("second-" + n), {file.string()});
        EXPECT_NE(lastOut.find("Streamed 1/1\n"), std::string::npos) << lastOut;
        EXPECT_EQ(second["layers"][0].at("bounds").at("max"), json::array({7.0, 8.0, 9.0}));
        EXPECT_EQ(second["sources"][0].at("mtime"), first["sources"][0].at("mtime"));
    }
}

TEST_F(FileImport, AFileThatCannotBeReadFailsTheImportNamingIt) {
    const fs::path grid = gridFile();
    writeFile(dir / "bad.xyz", "1 2 3\n1 2 abc\n");
    writeFile(dir / "empty.xyz", "");
    testing_support::writeE57Scans(dir / "hollow.e57", {movedScan("Hollow", {}, {})});
    const std::string bad = (dir / "bad.xyz").string();
    expectFailure(dir / "bad", {grid.string(), bad}, bad + ": Text line 2: invalid stod argument");
    EXPECT_TRUE(fs::exists(dir / "bad" / "cloud-1.gspc")) << "the layers before stay";
    expectFailure(dir / "missing", {(dir / "none.xyz").string()},
                  (dir / "none.xyz").string() + ": " + [&] {
                      try {
                          quelmar::describePointSource(dir / "none.xyz");
                      } catch (const std::exception& e) {
                          return std::string(e.what());
                      }
                      return std::string("no failure");
                  }());
    expectFailure(dir / "hollow", {(dir / "hollow.e57").string()},
                  (dir / "hollow.e57").string() + ": layer \"Hollow\" has no points");
    // No layer of any file has points: the first one tells.
    testing_support::writeE57Scans(dir / "hollow-2.e57", {movedScan("Empty", {}, {}), movedScan("Void", {}, {})});
    expectFailure(dir / "hollows", {(dir / "hollow-2.e57").string(), (dir / "hollow.e57").string()},
                  (dir / "hollow-2.e57").string() + ": layer \"Empty\" has no points");
}

// A layer that would outgrow a cloud, or the memory its thinning may hold, is refused before it
// is read, or as soon as its thinning keeps a point too many: not after hours of reading.
TEST_F(FileImport, ALayerBeyondTheLimitsIsRefusedBeforeItIsRead) {
    // A LAS header that declares more points than a cloud holds, with none behind it: the count is
    // all an import has to go by before reading.
    las_testing::LasContent declared;
    declared.minor = 4;
    declared.format = 7;
    declared.extendedCount = 5000000000;
    writeFile(dir / "huge.las", las_testing::lasFile(declared));
    // 30,000 points, each in a centimetre cube of its own, then a line that cannot be read: a
    // refusal before the end is the refusal, not that line's error. 1 MiB pays for 21,845 kept
    // points at 48 bytes each.
    std::string fine;
    for (int i = 0; i < 30000; ++i)
        fine += std::to_string(i % 200) + ".005 " + std::to_string(i / 200) + ".005 0.005\n";
    writeFile(dir / "fine.xyz", fine + "1 2 abc\n");
    const std::string huge = (dir / "huge.las").string(), dense = (dir / "fine.xyz").string();
    // One layer more than a package holds, counted from the files' descriptions. The files are
    // named relative to the working directory: 1,025 absolute paths would pass Windows' limit of
    // 32,767 characters on a command line.
    const WorkingDirectory inDir(gridFile().parent_path());
    const std::vector<std::string> tooMany(1025, gridFile().filename().string());
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {tooMany, "More than 1024 layers; import fewer files at a time"},
        {{huge}, huge + ": layer \"huge\" has more than 4294967295 points; use --max-points"},
        {{"--spacing", "0.01", "--max-memory-mb", "1", dense},
         dense + ": layer \"fine\" keeps more than 21845 points at 0.01 m spacing, more than --max-memory-mb 1 "
                 "allows; use a coarser --spacing, --max-points or a larger --max-memory-mb"},
        // Room for them all: the thinning reads on to the line it cannot read.
        {{"--spacing", "0.01", "--max-memory-mb", "2", dense}, dense + ": Text line 30001: invalid stod argument"},
        {{"--spacing", "0.01", dense}, dense + ": Text line 30001: invalid stod argument"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        expectFailure(dir / ("out-" + std::to_string(++n)), c.arguments, c.message);
    }
}

#ifndef _WIN32
// A full disk, made with a shell's file-size limit of 1 MiB whose signal is ignored, fails the
// writing of a cloud: the message names the cloud and the file it came from, wherever the writing
// fails (in a reader's sink, where a text reader would otherwise name a line of the file, or
// after the reading).
TEST_F(FileImport, AWriteFailureNamesTheCloudAndTheFile) {
    // Points 1 m apart, each in a cube of its own at any spacing below 1 m.
    const auto gridText = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += std::to_string(i % 1000) + ".5 " + std::to_string(i / 1000) + ".5 0.5\n";
        return text;
    };
    // 6 MB of records: the writer's 4 MiB block fills, and is written, while the file is read.
    writeFile(dir / "large.xyz", gridText(400000));
    writeFile(dir / "medium.xyz", gridText(100000)); // 1.5 MB: written when the reading is done
    std::vector<las_testing::RawPoint> coloured;
    for (int i = 0; i < 400000; ++i)
        coloured.push_back({i % 1000, i / 1000, 5, 100, 0, 0, 0, 65535, 0, 256});
    writeFile(dir / "large.las", lasFile(2, coloured, {1000, 2000, 0, 1010, 2004, 0.1}));
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* file;
    };
    const Case cases[] = {
        {"streamed from a text file", {}, "large.xyz"},
        {"streamed in the box a LAS file declares", {}, "large.las"},
        {"thinned", {"--spacing", "0.5"}, "large.xyz"},
        {"written at the end", {}, "medium.xyz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path output = dir / ("package-" + std::to_string(&c - cases));
        const fs::path source = dir / c.file;
        std::vector<std::string> arguments = {"-c", "trap '' XFSZ; ulimit -f 1024; exec \"$0\" \"$@\"", BRIDGE_PROGRAM,
                                              "--import-files", "--output", output.string()};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back(source.string());
        const ProcessResult result = testing_support::runProcess("/bin/bash", arguments);
        EXPECT_EQ(result.exitCode, 1);
        const std::string message = "Writing " + (output / "cloud-1.gspc").string() + " from " + source.string() +
                                    ": Cannot write native cloud (disk full?)";
        EXPECT_EQ(result.err, message + "\n");
        EXPECT_EQ(readFile(output / "error.txt"), message);
        EXPECT_FALSE(fs::exists(output / "bridge.svxbridge"));
    }
}
#endif

TEST_F(FileImport, OptionsAreCheckedBeforeAnythingIsWritten) {
    const std::string grid = gridFile().string();
    const std::string output = (dir / "out").string();
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const Case cases[] = {
        {{"--output", output}, "Name at least one point file to import"},
        {{"--output", output, "--max-points", "5", "--spacing", "1", grid}, "Use --max-points or --spacing, not both"},
        {{"--output", output, "--max-points", "0", grid}, "Invalid --max-points; use a whole number of points greater than 0"},
        {{"--output", output, "--max-points", "-3", grid}, "Invalid --max-points; use a whole number of points greater than 0"},
        {{"--output", output, "--max-points", "2e3", grid}, "Invalid --max-points; use a whole number of points greater than 0"},
        {{"--output", output, "--spacing", "0", grid}, "Invalid --spacing; use a length in metres greater than 0"},
        {{"--output", output, "--spacing", "inf", grid}, "Invalid --spacing; use a length in metres greater than 0"},
        {{"--output", output, "--max-memory-mb", "0", grid},
         "Invalid --max-memory-mb; use a whole number of mebibytes greater than 0"},
        {{"--output", output, "--max-memory-mb", "1.5", grid},
         "Invalid --max-memory-mb; use a whole number of mebibytes greater than 0"},
        {{"--output", output, "--max-memory-mb", "1099511627776", grid},
         "Invalid --max-memory-mb; use a whole number of mebibytes greater than 0"},
        {{"--output", output, "--unit-scale", "1001", grid},
         "Invalid --unit-scale; use the metres of one coordinate unit, more than 0 and at most 1000"},
        {{"--output", output, "--unit-scale", "nan", grid},
         "Invalid --unit-scale; use the metres of one coordinate unit, more than 0 and at most 1000"},
        {{"--output", "relative/out", grid}, "Use --output with an absolute NEW directory"},
        {{grid}, "Use --output with an absolute NEW directory"},
        {{"--output", output, "--colour", "x", grid}, "Unknown bridge option"},
        {{"--output", output, grid, "--spacing"}, "Missing option value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const ProcessResult result = run(c.arguments);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, c.message + "\n");
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
    fs::create_directory(dir / "taken");
    const ProcessResult taken = run({"--output", (dir / "taken").string(), grid});
    EXPECT_EQ(taken.exitCode, 1);
    EXPECT_EQ(taken.err, "Output directory already exists; choose a new revision directory\n");
    EXPECT_TRUE(fs::is_empty(dir / "taken"));
}

TEST_F(FileImport, FilesAfterTheSeparatorAndRelativePathsAreFiles) {
    fs::create_directories(dir / "work");
    writeFile(dir / "work" / "--odd.xyz", "1 1 1\n2 2 2\n");
    // The child runs in the test's working directory, here the temporary folder (which may lie
    // on another drive than the one the test started in); a path relative to it is made absolute.
    const WorkingDirectory inDir(dir.path());
    const fs::path relative = fs::path("work") / "--odd.xyz";
    const json manifest = importOk(dir / "package", {"--", relative.string()});
    EXPECT_EQ(manifest["sources"][0].at("path"), fs::absolute(relative).string());
    EXPECT_EQ(manifest["layers"][0].at("count"), 2);
}

// A person at a terminal sees one line, rewritten in place at each report once the run has taken
// longer than the delay, and ended before anything else is printed or when the run ends.
TEST(RunProgress, APersonAtATerminalSeesALineRewrittenInPlace) {
    struct Case {
        const char* what;
        std::chrono::milliseconds delay;
        bool endEarly; // the line is ended while the second layer is read, as before printing
        std::string expected;
    };
    const Case cases[] = {
        {"shown", std::chrono::milliseconds(0), false,
         "\rLayer 1/2: 25% (16384 points)   \rLayer 1/2: 25% (16384 points), pass 2   "
         "\rLayer 2/2: (16384 points)   \n"},
        {"ended once", std::chrono::milliseconds(0), true,
         "\rLayer 1/2: 25% (16384 points)   \rLayer 1/2: 25% (16384 points), pass 2   \n"
         "\rLayer 2/2: (16384 points)   \n"},
        {"a short run shows nothing", std::chrono::hours(1), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::ostringstream terminal;
        {
            quelmar::RunProgress progress(dir.path(), 2, 0, {&terminal, c.delay, std::chrono::milliseconds(0)});
            progress.startLayer(1, 65536);
            progress.startPass();
            progress.addPoints(16384);
            progress.startPass();
            progress.addPoints(16384);
            progress.finishLayer(16384);
            progress.startLayer(2, 0);
            if (c.endEarly) {
                progress.endTerminalLine();
                progress.endTerminalLine();
            }
            progress.addPoints(16384);
        }
        EXPECT_EQ(terminal.str(), c.expected);
    }
}

TEST(RunProgress, TheFileTellsTheLayerAndPassAndGoesWithTheReporter) {
    TempDir dir;
    const auto read = [&] { return json::parse(readFile(dir / "progress.json")); };
    {
        quelmar::RunProgress progress(dir.path(), 2, 300);
        progress.startLayer(1, 100);
        EXPECT_EQ(read(), (json{{"done", 0}, {"layer", 1}, {"layer_done", 0}, {"layer_total", 100},
                                {"layers", 2}, {"pass", 1}, {"total", 300}}));
        progress.startPass(); // the first pass is the layer's start
        progress.addPoints(100);
        progress.startPass();
        EXPECT_EQ(read().at("pass"), 2);
        EXPECT_EQ(read().at("layer_done"), 0);
        progress.addPoints(100);
        progress.finishLayer(100);
        progress.startLayer(2, 0);
        EXPECT_EQ(read(), (json{{"done", 100}, {"layer", 2}, {"layer_done", 0}, {"layer_total", 0},
                                {"layers", 2}, {"pass", 1}, {"total", 300}}));
        EXPECT_FALSE(fs::exists(dir / "progress.partial"));
    }
    EXPECT_FALSE(fs::exists(dir / "progress.json"));
}

} // namespace
