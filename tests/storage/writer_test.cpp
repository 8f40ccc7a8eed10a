// The project writer's command line, checked against the storage reader: what the writer says it
// wrote is what the reader finds, edits included.
#include "storage_test_support.h"

#include <nlohmann/json.hpp>

namespace {

using namespace storage_test;
namespace fs = std::filesystem;
using testing_support::runProcess;

// Sums the batch sizes that the visit delivers with the default appearance, giving the number of
// points an export would see after the edits.
std::uint64_t visitedPoints(const quelmar::Project& project, const quelmar::Cloud& cloud) {
    std::uint64_t points = 0;
    quelmar::Progress progress;
    quelmar::visitCloudExportPoints(project, cloud, {}, progress,
                                    [&](std::span<const Point> batch) { points += batch.size(); });
    return points;
}

// The writer runs as a separate process. Its stdout must equal the JSON it writes with --json, and
// both must agree with what the reader lists.
TEST(WriterTool, DemoProjectListsLayersTheReaderAgreesWith) {
    TempDir dir;
    const auto result = runProcess(QUELMAR_WRITER_PROGRAM,
                                   {"demo", (dir / "Demo.qlm").string(), "--points", "150000", "--json",
                                    (dir / "layers.json").string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const nlohmann::json printed = nlohmann::json::parse(result.out);
    EXPECT_EQ(nlohmann::json::parse(testing_support::readFile(dir / "layers.json")), printed);
    EXPECT_EQ(printed["project"], (dir / "Demo.qlm").string());

    quelmar::Project project = quelmar::openProject(dir / "Demo.qlm");
    const std::vector<quelmar::Cloud> clouds = quelmar::listClouds(project);
    const nlohmann::json& layers = printed["layers"];
    ASSERT_EQ(clouds.size(), 3u);
    ASSERT_EQ(layers.size(), 3u);
    for (std::size_t i = 0; i < clouds.size(); ++i) {
        SCOPED_TRACE(clouds[i].name);
        EXPECT_EQ(layers[i]["id"], clouds[i].id);
        EXPECT_EQ(layers[i]["name"], clouds[i].name);
        EXPECT_EQ(layers[i]["count"], clouds[i].count);
        // Bounds are printed as [x, y, z] arrays and compared with the reader's doubles exactly.
        EXPECT_EQ(layers[i]["bounds"]["min"], (std::vector<double>{clouds[i].minx, clouds[i].miny, clouds[i].minz}));
        EXPECT_EQ(layers[i]["bounds"]["max"], (std::vector<double>{clouds[i].maxx, clouds[i].maxy, clouds[i].maxz}));
        // The writer derives count and bounds with its own application of the edits.
        EXPECT_EQ(visitedPoints(project, clouds[i]), clouds[i].count);
    }
    EXPECT_EQ(clouds[0].count, 150000u);          // moved, not cropped
    // Moved from its scanner's frame onto the site: around the building, meeting its walls' feet.
    EXPECT_LT(clouds[0].minx, clouds[1].minx);
    EXPECT_GT(clouds[0].maxx, clouds[1].maxx);
    EXPECT_LT(clouds[0].miny, clouds[1].miny);
    EXPECT_GT(clouds[0].maxy, clouds[1].maxy);
    // The first cloud's top lies within 0.1 of the second cloud's bottom.
    EXPECT_NEAR(clouds[0].maxz, clouds[1].minz, 0.1);
    EXPECT_LT(clouds[1].count, 75000u);           // cropped
    EXPECT_LT(clouds[2].count, 37500u);           // cropped
}

TEST(WriterTool, PaintChangesTheEditStateButNotTheLayer) {
    TempDir dir;
    const std::string projectFile = (dir / "P.qlm").string();
    ASSERT_EQ(runProcess(QUELMAR_WRITER_PROGRAM, {"generate", projectFile, "--points", "5000", "--name", "Scan",
                                                  "--chunk-points", "1000", "--index-version", "2"})
                  .exitCode,
              0);
    quelmar::Project project = quelmar::openProject(projectFile);
    const quelmar::Cloud cloud = quelmar::listClouds(project).at(0);
    EXPECT_EQ(cloud.name, "Scan");
    EXPECT_EQ(cloud.count, 5000u);
    // The edit state is read before painting so that a change can be detected on the same open
    // project.
    const nlohmann::json before = quelmar::cloudEditState(project, cloud);

    const auto painted = runProcess(QUELMAR_WRITER_PROGRAM, {"paint", projectFile, cloud.id, "--sphere", "50", "50",
                                                             "10", "30", "--color", "FF0000"});
    ASSERT_EQ(painted.exitCode, 0) << painted.err;
    // Painting changes colours only, so the printed count stays at 5000.
    EXPECT_EQ(nlohmann::json::parse(painted.out)["layers"][0]["count"], 5000);
    // The project opened before the paint sees the new edit state without being reopened.
    EXPECT_NE(quelmar::cloudEditState(project, cloud), before);

    std::size_t red = 0;
    quelmar::Progress progress;
    quelmar::visitCloudExportPoints(project, cloud, {}, progress, [&](std::span<const Point> batch) {
        for (const Point& p : batch) {
            const double dx = p.x - 50, dy = p.y - 50, dz = p.z - 10;
            // 900 is the squared radius 30 of the sphere centred at (50, 50, 10).
            const bool inside = dy * dy + dx * dx + dz * dz <= 900;
            // The painted colour FF0000 must read back as 0x0000FF in the low 24 bits of
            // Point::color, and no point outside the sphere may carry it.
            EXPECT_EQ((p.color & 0xFFFFFF) == 0x0000FF, inside);
            red += inside;
        }
    });
    // Requiring more than 100 painted points keeps the per-point check from passing on an empty
    // sphere.
    EXPECT_GT(red, 100u);
}

TEST(WriterTool, BadCommandLinesExplainThemselves) {
    TempDir dir;
    // The cases are no command, an unknown command, generate without --points, an unknown flag,
    // and paint without a shape. Each must exit with code 2 and print usage to stderr.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"unknown"},
        {"generate", (dir / "x.qlm").string()},
        {"generate", (dir / "x.qlm").string(), "--points", "10", "--bogus"},
        {"paint", (dir / "x.qlm").string(), qw::cloudId(1), "--color", "FF0000"},
    };
    for (const auto& args : bad) {
        const auto result = runProcess(QUELMAR_WRITER_PROGRAM, args);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.err.find("usage:"), std::string::npos);
    }
    // No failed command may leave a project file behind.
    EXPECT_FALSE(fs::exists(dir / "x.qlm"));
}

TEST(Writer, AppendingACropToSelectionsKeepsThemAndRecountsTheCloud) {
    TempDir dir;
    qw::CloudSpec cloud = qw::cloudOf(qw::cloudId(1), "A", distinctPoints(50)); // x = 0..49
    // Worked example: distinctPoints gives x = 0 to 49, and the keep box up to x = 39.5 leaves x =
    // 0 to 39, which is 40 points. The ±1e9 limits on y and z cover every point.
    cloud.pointSelections = std::vector{qw::boxKeep({-1, -1e9, -1e9}, {39.5, 1e9, 1e9})};
    writeProject(dir, {cloud});
    const qw::WrittenCloud after =
        qw::appendPointOperation(dir / "Site.qlm", cloud.id, qw::boxRemove({-1, -1e9, -1e9}, {9.5, 1e9, 1e9}));
    EXPECT_EQ(after.count, 30u);
    quelmar::Project project = quelmar::openProject(dir / "Site.qlm");
    const quelmar::Cloud listed = quelmar::listClouds(project).at(0);
    EXPECT_EQ(listed.count, 30u);
    EXPECT_EQ(listed.minx, 10);
    EXPECT_EQ(listed.maxx, 39);
    EXPECT_EQ(visitedPoints(project, listed), 30u);
}

} // namespace
