// The GDL evaluator on its own: what it refuses and where, how transformations and cut planes
// place and remove points, and the add-on's generated script at a scale other than 1.
#include "archicad23/archicad23.h"
#include "cloud_files.h"
#include "gdl_render.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

namespace fs = std::filesystem;
using gdl_render::Environment;
using gdl_render::ModelPoint;
using gdl_render::Script;
using render_testing::CloudPoint;

// Returns the exception text, or "parsed" when parsing succeeds, so that error and success can be
// compared as strings.
std::string parseError(std::string_view text) {
    try {
        Script::parse(text, "Test script");
    } catch (const std::runtime_error& failure) {
        return failure.what();
    }
    return "parsed";
}

class Evaluator : public ::testing::Test {
protected:
    // The first library folder is a subfolder that the tests never write to. Cloud files written
    // into dir are therefore found only through the second folder.
    Evaluator() { environment.libraryFolders = {dir / "empty", dir.path()}; }

    std::vector<ModelPoint> run(std::string_view text) { return evaluateModel(Script::parse(text, "Test script"), environment); }

    // The same as parseError, but for failures that arise while evaluating a script that has
    // already parsed.
    std::string runError(std::string_view text) {
        try {
            run(text);
        } catch (const std::runtime_error& failure) {
            return failure.what();
        }
        return "ran";
    }

    testing_support::TempDir dir;
    Environment environment;
};

TEST(ScriptParsing, RefusesWhatTheRendererDoesNotUnderstandNamingTheLine) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    constexpr Case kCases[] = {
        {"ADD 1, 2\n", "Test script line 1: ADD takes 3 values"},
        {"ADD 1, 2, 3, 4\n", "Test script line 1: ADD takes 3 values"},
        {"a = 1\nELSE\n", "Test script line 2: Unsupported command ELSE"},
        {"ROTY 90\n", "Test script line 1: Unsupported command ROTY"},
        {"CUTPLANE 1, 0, 0\n", "Test script line 1: CUTPLANE with arguments is not supported"},
        {"IF 1 THEN ADDZ 1\n", "Test script line 1: Only the block form of IF is supported"},
        {"IF 1\nENDIF\n", "Test script line 1: Expected THEN"},
        {"ADDZ 1\nENDIF\n", "Test script line 2: ENDIF without IF"},
        {"\nIF 1 THEN\n  IF 2 THEN\n  ENDIF\n", "Test script line 2: IF without ENDIF"},
        {"a = MIN(1, 2)\n", "Test script line 1: Unsupported function MIN"},
        {"POINTCLOUD \"a.gspc\n", "Test script line 1: Unterminated text"},
        {"POINTCLOUD a\n", "Test script line 1: POINTCLOUD takes one file name"},
        {"a = 1 : b = 2\n", "Test script line 1: Unexpected character ':'"},
        {"a = (1 + 2\n", "Test script line 1: Expected )"},
        {"a = 1 2\n", "Test script line 1: Unexpected number"},
        {"a = 1.5x\n", "Test script line 1: Invalid number"},
        {"12 = a\n", "Test script line 1: A statement starts with a command or a variable"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseError(c.text), c.error);
    }
}

// The add-on's generated 3D script for two assets at scale 1, and its 2D script, must both parse.
// Lowercase keywords, a trailing "!" comment and CRLF line ends are also accepted.
TEST(ScriptParsing, AcceptsTheGeneratedScriptsWithCommentsAndAnyCase) {
    const std::vector<ac23::NativeAsset> assets{{"a.gspc", 1, 2, 3}, {"b.gspc", -4, 5.5, 0.25}};
    EXPECT_EQ(parseError(ac23::gdlScript3D(assets, 1, {1, 2, 3})), "parsed");
    EXPECT_EQ(parseError(ac23::kGdlScript2D), "parsed");
    EXPECT_EQ(parseError("if glob_view_type = 2 then ! the plan only\r\n  addz -1.0000000000000001e-05\nendif\n"),
              "parsed");
}

TEST_F(Evaluator, FailuresWhileRunningNameTheLine) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Variable names are reported in upper case, as B. Names in paths are checked against the
    // library folders, so "../outside.gspc" is not found even though it points outside them.
    constexpr Case kCases[] = {
        {"a = 1\nADDZ b\n", "Test script line 2: Unknown variable B"},
        {"ADDZ 1\nDEL 2\n", "Test script line 2: DEL 2 with only 1 transformations in force"},
        {"ADDZ 1\nDEL 0.5\n", "Test script line 2: DEL takes a whole number"},
        {"CUTEND\n", "Test script line 1: CUTEND without CUTPLANE"},
        {"a = 1 / (2 - 2)\n", "Test script line 1: Division by zero"},
        {"MUL 1, 1, 0\nCUTPLANE\n", "Test script line 2: CUTPLANE in a flattened coordinate system"},
        {"POINTCLOUD \"missing.gspc\"\n", "Test script line 1: POINTCLOUD file not found in the library: missing.gspc"},
        {"POINTCLOUD \"../outside.gspc\"\n", "Test script line 1: POINTCLOUD file not found in the library: ../outside.gspc"},
        {"PROJECT2 3, 270, 2\n", "Test script line 1: Not a 3D script command"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(runError(c.text), c.error);
    }
}

TEST_F(Evaluator, RefusesCloudFilesThatAreNotGspcVersion2) {
    render_testing::writeCloud(dir / "good.gspc", {{1, 2, 3, {9, 8, 7}}});
    // The file is read back as raw bytes so that the copies below can be altered in place.
    std::string good = testing_support::readFile(dir / "good.gspc");
    std::string version3 = good;
    // Byte 4 follows the four-byte magic that magic.gspc replaces. It is set to 3 here so that the
    // version check fails.
    version3[4] = 3;
    std::string notANumber = good;
    // Overwrites four bytes starting 4 bytes past the 32-byte header, inside the first record's
    // coordinates, so the header stays valid and only the coordinate check fails.
    notANumber.replace(32 + 4, 4, std::string("\x00\x00\xC0\x7F", 4));
    // header-only keeps just the 32-byte header, and torn stops 14 bytes after it. Each file pairs
    // its bytes with the expected error, which is followed by the file name.
    const std::tuple<std::string, std::string, std::string> kFiles[] = {
        {"header-only.gspc", good.substr(0, 32), "Invalid GSPC v2 cloud"},
        {"torn.gspc", good.substr(0, 46), "Invalid GSPC v2 cloud"},
        {"version3.gspc", version3, "Invalid GSPC v2 cloud"},
        {"magic.gspc", "GSPX" + good.substr(4), "Invalid GSPC v2 cloud"},
        {"nan.gspc", notANumber, "Invalid native point coordinate"},
    };
    for (const auto& [name, bytes, error] : kFiles) {
        SCOPED_TRACE(name);
        testing_support::writeFile(dir / name, bytes);
        EXPECT_EQ(runError("\nPOINTCLOUD \"" + name + "\"\n"), "Test script line 2: " + error + " " + name);
    }
    // The unaltered file loads its one point with the coordinates and colour it was written with.
    const std::vector<ModelPoint> points = run("POINTCLOUD \"good.gspc\"\n");
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(std::tie(points[0].x, points[0].y, points[0].z), std::make_tuple(1.0, 2.0, 3.0));
    EXPECT_EQ(std::tie(points[0].red, points[0].green, points[0].blue), std::make_tuple(9, 8, 7));
}

TEST_F(Evaluator, TransformationsAndPlacementMoveTheCloudIntoTheProject) {
    render_testing::writeCloud(dir / "c.gspc", {{0, 1, 0, {1, 2, 3}}});
    // (0, 1, 0) turned 90 degrees about X is (0, 0, 1); doubled, (0, 0, 2); moved, (1, 2, 5).
    const std::string script = "ADD 1, 2, 3\nMUL 2, 2, 2\nROTX 90\nPOINTCLOUD \"c.gspc\"\nDEL 3\nPOINTCLOUD \"c.gspc\"\n";
    // Placement at (100, 200, 10) turned a quarter turn. Only the mirrored flag changes between
    // the cases.
    environment.placement = {100, 200, 10, std::numbers::pi / 2, false};
    struct Case {
        bool mirrored;
        std::array<double, 3> transformed;
        std::array<double, 3> untransformed;
    };
    // Turned a quarter counter-clockwise, (1, 2) goes to (-2, 1); mirrored first, (-1, 2) to (-2, -1).
    const Case kCases[] = {{false, {98, 201, 15}, {99, 200, 10}}, {true, {98, 199, 15}, {99, 200, 10}}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.mirrored);
        // Mirroring flips x before the turn. The untransformed point (0, 1, 0) has x 0, so it
        // lands at (99, 200, 10) in both cases.
        environment.placement.mirrored = c.mirrored;
        const std::vector<ModelPoint> points = run(script);
        ASSERT_EQ(points.size(), 2u);
        EXPECT_NEAR(points[0].x, c.transformed[0], 1e-9);
        EXPECT_NEAR(points[0].y, c.transformed[1], 1e-9);
        EXPECT_NEAR(points[0].z, c.transformed[2], 1e-9);
        EXPECT_NEAR(points[1].x, c.untransformed[0], 1e-9) << "DEL 3 returned to the object's own system";
        EXPECT_NEAR(points[1].y, c.untransformed[1], 1e-9);
        EXPECT_NEAR(points[1].z, c.untransformed[2], 1e-9);
    }
}

// Point heights in evaluation order, so the order of the output is checked as well.
std::vector<double> heights(const std::vector<ModelPoint>& points) {
    std::vector<double> result;
    for (const ModelPoint& p : points)
        result.push_back(p.z);
    return result;
}

TEST_F(Evaluator, CutPlanesRemoveAboveTheirPlaneUntilTheirCutEnd) {
    render_testing::writeCloud(dir / "c.gspc", {{0, 0, -1, {}}, {0, 0, 0.5, {}}, {0, 0, 1.5, {}}, {0, 0, 3, {}}});
    // A plane at 1 keeps what is below it; turned over at 0 it keeps what is above: the band 0..1.
    const std::string band = "ADDZ 1\nCUTPLANE\nDEL 1\nROTX 180\nCUTPLANE\nDEL 1\n";
    // Only 0.5 lies between the two planes at 0 and 1.
    EXPECT_EQ(heights(run(band + "POINTCLOUD \"c.gspc\"\n")), std::vector<double>({0.5}));
    EXPECT_EQ(heights(run(band + "CUTEND\nPOINTCLOUD \"c.gspc\"\n")), std::vector<double>({-1, 0.5}))
        << "the turned plane ends first; the one at 1 is left";
    EXPECT_EQ(heights(run(band + "CUTEND\nCUTEND\nPOINTCLOUD \"c.gspc\"\n")), std::vector<double>({-1, 0.5, 1.5, 3}));
    // A point exactly on the plane, at 0.5, is kept.
    EXPECT_EQ(heights(run("ADDZ 0.5\nCUTPLANE\nDEL 1\nPOINTCLOUD \"c.gspc\"\n")), std::vector<double>({-1, 0.5}))
        << "a point on the plane stays";
}

TEST_F(Evaluator, ConditionsSeeTheViewTypeAndTheParameters) {
    render_testing::writeCloud(dir / "c.gspc", {{0, 0, 0, {}}});
    // The condition mixes the view type with a parameter. The parameter is given below as
    // "SVX_Plan_Clip", so this also checks that names match regardless of case.
    const std::string script = "IF GLOB_VIEW_TYPE = 2 AND svx_plan_clip THEN\n  ADDZ 5\nENDIF\nPOINTCLOUD \"c.gspc\"\n";
    struct Case {
        gdl_render::ViewType view;
        double clip;
        double z;
    };
    constexpr Case kCases[] = {{gdl_render::ViewType::FloorPlan, 1, 5},
                               {gdl_render::ViewType::FloorPlan, 0, 0},
                               {gdl_render::ViewType::Model3D, 1, 0}};
    for (const Case& c : kCases) {
        // Encodes view and clip as one number, so each case has a distinct trace.
        SCOPED_TRACE(static_cast<int>(c.view) * 10 + c.clip);
        environment.view = c.view;
        // Assigning replaces all parameters, so no value carries over from an earlier case.
        environment.parameters = {{"SVX_Plan_Clip", c.clip}};
        EXPECT_EQ(heights(run(script)), std::vector<double>({c.z}));
    }
}

TEST_F(Evaluator, TheFloorPlanIsTheTopViewProjectionOfThe3DScript) {
    render_testing::writeCloud(dir / "c.gspc", {{0, 0, 0, {}}});
    const Script model = Script::parse("IF GLOB_VIEW_TYPE = 2 THEN\n  ADDZ 7\nENDIF\nPOINTCLOUD \"c.gspc\"\n", "3D");
    // The add-on's 2D script projects the 3D script. In the plan the IF branch runs, so the point
    // lands at 7.
    EXPECT_EQ(heights(evaluateFloorPlan(Script::parse(ac23::kGdlScript2D, "2D"), model, environment)),
              std::vector<double>({7}));
    // An empty 2D script draws nothing, even though the 3D script would place a point.
    EXPECT_EQ(heights(evaluateFloorPlan(Script::parse("", "2D"), model, environment)), std::vector<double>());
    const auto planError = [&](std::string_view text) {
        try {
            evaluateFloorPlan(Script::parse(text, "2D"), model, environment);
        } catch (const std::runtime_error& failure) {
            return std::string(failure.what());
        }
        return std::string("ran");
    };
    EXPECT_EQ(planError("PROJECT2 4, 270, 2\n"), "2D line 1: Only PROJECT2 of the top view (3) is supported");
    EXPECT_EQ(planError("ADD 1, 2, 3\n"), "2D line 1: Not a 2D script command");
}

TEST_F(Evaluator, AGeneratedScriptAtAnotherScaleCutsTheSameBand) {
    // A cloud in millimetres drawn at 0.001: the plane placements are divided by the scale, so the
    // band still lies at the cut height in metres.
    std::vector<CloudPoint> points;
    // The points, at heights in millimetres, are shifted by the asset's 1000 and scaled by 0.001.
    // 150 becomes 1.15 m, the only point in the band 1.1..1.2. The other two points lie outside
    // the band.
    for (float millimetres : {-500.f, 150.f, 1000.f})
        points.push_back({0, 0, millimetres, {}});
    render_testing::writeCloud(dir / "mm.gspc", points);
    const std::vector<ac23::NativeAsset> assets{{"mm.gspc", 0, 0, 1000.0}};
    const Script script = Script::parse(ac23::gdlScript3D(assets, 0.001, {0, 0, 0}), "3D");
    environment.view = gdl_render::ViewType::FloorPlan;
    environment.parameters = {{"svx_plan_clip", 1}, {"svx_cut_height", 1.2}, {"svx_projection_depth", 0.1}};
    const std::vector<ModelPoint> kept = evaluateModel(script, environment);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NEAR(kept[0].z, 1.15, 1e-9);
    environment.view = gdl_render::ViewType::Model3D;
    // In the 3D view the cut planes do not apply, so all three points remain.
    EXPECT_EQ(evaluateModel(script, environment).size(), 3u);
}

} // namespace
