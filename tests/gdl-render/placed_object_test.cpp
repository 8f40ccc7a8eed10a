// Objects placed by the add-on in archicad-sim and drawn by its render step: which points each
// view keeps, checked from the evaluation of the object's own library part, and the pictures.
#include "addon_harness.h"
#include "cloud_files.h"
#include "render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace {

namespace fs = std::filesystem;
using addon_testing::runHost;
using gdl_render::ModelPoint;
using nlohmann::json;
using render_testing::CloudPoint;

// Level of story 1 in the project built by SetUp; the slab heights below are measured from it.
constexpr double kStoryLevel = 3.0;

// Three slabs above the story at 0.5, 1.15 and 2.0 m, side by side so that none hides another
// from above: two in the first layer (anchored 1 m above the story), one in a second layer with
// its own anchor.
struct Slab {
    // Height above the story, which is also the value slabOf reports for a point of this slab.
    double height;
    double west; // project x of the slab's west edge
    std::array<std::uint8_t, 3> colour;
};
// Each slab is a 5 by 4 grid at 0.5 m spacing, so it spans 2 m in x; with west edges at 8, 11 and
// 14 there is a 1 m gap between neighbours and no two share a plan pixel column.
constexpr Slab kSlabs[] = {{0.5, 8, {220, 40, 40}}, {1.15, 11, {40, 160, 60}}, {2.0, 14, {40, 60, 220}}};
// The first anchor's z is 4.0, which is 1 m above the story and matches the object's initial
// elevation of 1.0 assumed by the lift computed later.
constexpr std::array<double, 3> kFirstAnchor{10, 20, kStoryLevel + 1.0};
constexpr std::array<double, 3> kSecondAnchor{12, 21, kStoryLevel + 2.5};
// Points per slab, matching the 5 by 4 loops in slabPoints.
constexpr int kSlabPoints = 5 * 4;

// Stores points relative to the layer anchor, so that adding the anchor back gives project
// coordinates. For example, the 0.5 slab under the first anchor starts at (8 - 10, 19 - 20, 3 +
// 0.5 - 4) = (-2, -1, -0.5).
std::vector<CloudPoint> slabPoints(const Slab& slab, const std::array<double, 3>& anchor) {
    std::vector<CloudPoint> points;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j)
            points.push_back({static_cast<float>(slab.west + 0.5 * i - anchor[0]),
                              static_cast<float>(19 + 0.5 * j - anchor[1]),
                              static_cast<float>(kStoryLevel + slab.height - anchor[2]), slab.colour});
    return points;
}

// The slab a drawn point belongs to, by its height above the story.
double slabOf(const ModelPoint& point) {
    // Matches on absolute z only, so callers must first remove any lift the object was moved by.
    for (const Slab& slab : kSlabs)
        if (std::abs(point.z - kStoryLevel - slab.height) < 1e-5)
            return slab.height;
    // The failure is recorded without stopping the test; -1 then also makes the multiset
    // comparison fail.
    ADD_FAILURE() << "a point at " << point.z << " belongs to no slab";
    return -1;
}

// A multiset keeps counts, so a slab that is drawn only partly or drawn twice does not compare
// equal to fullSlabs.
std::multiset<double> slabsOf(const std::vector<ModelPoint>& points) {
    std::multiset<double> slabs;
    for (const ModelPoint& point : points)
        slabs.insert(slabOf(point));
    return slabs;
}

// The expected multiset when every point of each listed slab is kept: kSlabPoints copies per
// height.
std::multiset<double> fullSlabs(std::initializer_list<double> heights) {
    std::multiset<double> slabs;
    for (double height : heights)
        for (int i = 0; i < kSlabPoints; ++i)
            slabs.insert(height);
    return slabs;
}

class PlacedObject : public ::testing::Test {
protected:
    // The package inserted through the add-on's menu on story 1 of three.
    void SetUp() override {
        // The first layer carries two slabs under one anchor. The third slab goes into its own
        // layer so that a second anchor is exercised.
        std::vector<CloudPoint> first = slabPoints(kSlabs[0], kFirstAnchor);
        const std::vector<CloudPoint> second = slabPoints(kSlabs[1], kFirstAnchor);
        first.insert(first.end(), second.begin(), second.end());
        // Passes the second layer's points as a temporary, since they are only needed for the
        // package.
        const fs::path manifest = render_testing::writePackage(
            dir / "package", {{kFirstAnchor, first}, {kSecondAnchor, slabPoints(kSlabs[2], kSecondAnchor)}});
        // Three stories at 0, 3 and 6 m, with story 1 current so that the object is inserted
        // there.
        const json project = {{"stories",
                               {{{"index", 0}, {"level", 0.0}}, {{"index", 1}, {"level", kStoryLevel}},
                                {{"index", 2}, {"level", 6.0}}}},
                              {"current_story", 1}};
        // The dialog step supplies the manifest path for the menu command 4 that follows. The
        // resulting project is kept so that each render starts from the freshly placed object.
        placed = runHost(dir.path(), project, json::array({{{"dialog", manifest.string()}}, {{"menu", 4}}}));
        // An assertion in SetUp ends the test when it fails, so later tests may rely on exactly
        // one element and on guid.
        ASSERT_EQ(placed.at("elements").size(), 1u);
        guid = placed.at("elements")[0].at("guid").get<std::string>();
    }

    // The project after the steps and a render of the story.
    json render(json steps, int story = 1) {
        // The render step is always last, so it sees the project after every earlier step.
        steps.push_back({{"render", {{"folder", (dir / "renders").string()}, {"story", story}}}});
        // Runs from `placed` and not from an earlier result, so steps from one case never carry
        // over into the next.
        return runHost(dir.path(), placed, steps);
    }

    // Only builds the step; it takes effect when passed to render.
    json setParameter(const std::string& name, const json& value) const {
        return {{"set_parameter", {{"element", guid}, {"name", name}, {"value", value}}}};
    }

    testing_support::TempDir dir;
    json placed;
    std::string guid;
};

// Expects exactly one bridge object on the story and evaluates its 2D script against its 3D
// script, as the plan view does.
std::vector<ModelPoint> floorPlan(const json& state, int story) {
    const std::vector<archicad_sim::BridgeObjectView> views = archicad_sim::bridgeObjectViews(state, story);
    EXPECT_EQ(views.size(), 1u);
    // Returns an empty list after recording the failure, so the callers' comparisons fail instead
    // of indexing an empty vector.
    return views.empty() ? std::vector<ModelPoint>()
                         : evaluateFloorPlan(views[0].script2D, views[0].script3D, views[0].environment);
}

// The 3D model is read from story 1, where the object was placed, whichever story was rendered.
std::vector<ModelPoint> model(const json& state) {
    const std::vector<archicad_sim::BridgeObjectView> views = archicad_sim::bridgeObjectViews(state, 1);
    EXPECT_EQ(views.size(), 1u);
    return views.empty() ? std::vector<ModelPoint>() : evaluateModel(views[0].script3D, views[0].environment);
}

TEST_F(PlacedObject, TheFloorPlanKeepsTheBandAtTheCutHeightAndThe3DViewKeepsEverything) {
    struct Case {
        std::string_view name;
        json steps;
        int story;
        std::multiset<double> plan;
    };
    // The plan keeps the band from cut minus depth up to cut. With cut 1.2 and depth 0.1 that is
    // 1.1..1.2, which holds only 1.15. With depth 1.0 and cut 2.05 it is 1.05..2.05, holding 1.15
    // and 2.0. Story 0 with cut 4.2 reaches 4.1..4.2 absolute, which is 3 + 1.15. After the object
    // is raised 0.65, the 0.5 slab sits at 1.15. On story 2 the band lies at 7.1..7.2, and the
    // highest slab is at 5.0.
    const Case kCases[] = {
        {"cut 1.2, depth 0.1", json::array(), 1, fullSlabs({1.15})},
        {"cut raised to 2.05", json::array({setParameter("svx_cut_height", 2.05)}), 1, fullSlabs({2.0})},
        {"deeper band reaches two slabs",
         json::array({setParameter("svx_cut_height", 2.05), setParameter("svx_projection_depth", 1.0)}), 1,
         fullSlabs({1.15, 2.0})},
        {"plan clip off", json::array({setParameter("svx_plan_clip", false)}), 1, fullSlabs({0.5, 1.15, 2.0})},
        {"plan of story 2 at 6 m", json::array(), 2, {}},
        {"plan of story 0 at 0 m, cut 4.2", json::array({setParameter("svx_cut_height", 4.2)}), 0, fullSlabs({1.15})},
        {"object moved up 0.65 m", json::array({{{"move", {{"element", guid}, {"elevation", 1.65}}}}}), 1,
         fullSlabs({0.5})},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const json state = render(c.steps, c.story);
        const std::vector<ModelPoint> plan = floorPlan(state, c.story);
        // The object starts at elevation 1.0, so lift is 0 except in the moved case, where it is
        // 0.65. Subtracting it lets slabOf recognise the original heights.
        const double lift = state.at("elements")[0].at("elevation").get<double>() - 1.0;
        std::vector<ModelPoint> lowered = plan;
        for (ModelPoint& point : lowered)
            point.z -= lift;
        EXPECT_EQ(slabsOf(lowered), c.plan);
        std::vector<ModelPoint> whole = model(state);
        for (ModelPoint& point : whole)
            point.z -= lift;
        // The 3D view ignores cut height, depth and clipping, so all 60 points are expected in
        // every case.
        EXPECT_EQ(slabsOf(whole), fullSlabs({0.5, 1.15, 2.0}));

        const json& renders = state.at("renders");
        // One record for the plan and one for the 3D view, in that order.
        ASSERT_EQ(renders.size(), 2u);
        EXPECT_EQ(renders[0].at("view"), "floor_plan");
        // Compares with the unlowered plan, since only the count matters here.
        EXPECT_EQ(renders[0].at("points"), plan.size()) << "the render step drew what the evaluator keeps";
        EXPECT_EQ(renders[1].at("view"), "3d");
        EXPECT_EQ(renders[1].at("points"), 3 * kSlabPoints);
    }
}

TEST_F(PlacedObject, PointsLandWhereTheObjectStands) {
    // Coordinates are in project units. The object starts at the first anchor (10, 20) with
    // elevation 1.0.
    const json state = render(json::array({{{"move", {{"element", guid}, {"x", 30.0}, {"y", 25.0}, {"elevation", 1.65}}}}}));
    // Placed at the first anchor; moved by (20, 5) and 0.65 up, every point moves with it.
    const std::vector<ModelPoint> whole = model(state);
    // All three slabs from both layers must be present before taking minima.
    ASSERT_EQ(whole.size(), 3u * kSlabPoints);
    double west = whole[0].x, south = whole[0].y, bottom = whole[0].z;
    for (const ModelPoint& point : whole) {
        west = std::min(west, point.x);
        south = std::min(south, point.y);
        bottom = std::min(bottom, point.z);
    }
    // The westmost point is the 0.5 slab's west edge at 8, and the southmost is row 19; both are
    // shifted by the move.
    EXPECT_NEAR(west, 8 + 20, 1e-5);
    EXPECT_NEAR(south, 19 + 5, 1e-5);
    // The lowest slab is at 3 + 0.5, raised by the 0.65 elevation change.
    EXPECT_NEAR(bottom, kStoryLevel + 0.5 + 0.65, 1e-5);
}

TEST_F(PlacedObject, ThePicturesShowTheKeptPointsInTheirColoursOnTheBackground) {
    const json state = render(json::array());
    const std::vector<ModelPoint> whole = model(state);
    // Both views are framed on the extent of the whole model, so their pixel sizes are predictable
    // here.
    const gdl_render::Extent extent = gdl_render::Extent::of(whole);

    const json& planRecord = state.at("renders")[0];
    // The plan file is named from the element guid and the rendered story.
    EXPECT_EQ(planRecord.at("file"), (dir / "renders" / (guid + "-plan-story-1.png")).string());
    const gdl_render::Image plan = gdl_render::readPng(planRecord.at("file").get<std::string>());
    const gdl_render::PlanView planView(extent);
    EXPECT_EQ(plan.width, planView.width());
    EXPECT_EQ(plan.height, planView.height());
    for (const ModelPoint& point : whole) {
        const gdl_render::Pixel pixel = planView.pixelOf(point.x, point.y);
        // Only the 1.15 slab lies in the default band. Because the slabs do not overlap in plan, a
        // pixel of any other slab must stay background.
        const gdl_render::Rgb expected = slabOf(point) == 1.15 ? gdl_render::Rgb{point.red, point.green, point.blue}
                                                               : gdl_render::kBackground;
        EXPECT_EQ(plan.at(pixel.x, pixel.y), expected) << "slab " << slabOf(point);
    }

    const gdl_render::Image axonometry = gdl_render::readPng(state.at("renders")[1].at("file").get<std::string>());
    const gdl_render::AxonometricView modelView(extent);
    EXPECT_EQ(axonometry.width, modelView.width());
    EXPECT_EQ(axonometry.height, modelView.height());
    // Distinct colours seen at the points' pixels. Three values show that every slab appears and
    // that the slabs do not collapse into one colour.
    std::set<std::array<std::uint8_t, 3>> seen;
    for (const ModelPoint& point : whole) {
        const gdl_render::Pixel pixel = modelView.pixelOf(point.x, point.y, point.z);
        const gdl_render::Rgb colour = axonometry.at(pixel.x, pixel.y);
        EXPECT_NE(colour, gdl_render::kBackground);
        seen.insert({colour.red, colour.green, colour.blue});
    }
    EXPECT_EQ(seen.size(), 3u) << "every slab shows in 3D";
}

// A plan frame on part of the project draws the plan of that part only, at a larger scale; the 3D
// view stays framed on the whole object.
TEST_F(PlacedObject, APlanFrameDrawsThePlanOfThatPartOnly) {
    // A default render is used only to learn the model extent.
    const gdl_render::Extent extent = gdl_render::Extent::of(model(render(json::array())));
    // A 2 by 1 m window starting 1 m inside the model's south-west corner. The z bounds are unused
    // for a plan frame.
    const gdl_render::Extent part{extent.minX + 1, extent.minY + 1, 0, extent.minX + 3, extent.minY + 2, 0, false};
    const json frame = {{"min", {part.minX, part.minY}}, {"max", {part.maxX, part.maxY}}};
    // This render step names no story and sets a separate output folder. The plan is then read
    // back as that of story 1.
    const json state = runHost(dir.path(), placed,
                               json::array({{{"render", {{"folder", (dir / "framed").string()}, {"plan_frame", frame}}}}}));
    const json& planRecord = state.at("renders")[0];
    EXPECT_EQ(planRecord.at("frame"), frame);
    const gdl_render::Image plan = gdl_render::readPng(planRecord.at("file").get<std::string>());
    // The expected image size comes from a view framed on the part alone, which draws it at a
    // larger scale than the whole.
    const gdl_render::PlanView planView(part);
    ASSERT_EQ(plan.width, planView.width());
    ASSERT_EQ(plan.height, planView.height());
    int inside = 0;
    for (const ModelPoint& point : floorPlan(state, 1)) {
        // Points outside the frame are skipped; only those inside must be inked.
        if (point.x < part.minX || point.x > part.maxX || point.y < part.minY || point.y > part.maxY)
            continue;
        ++inside;
        const gdl_render::Pixel pixel = planView.pixelOf(point.x, point.y);
        EXPECT_NE(plan.at(pixel.x, pixel.y), gdl_render::kBackground);
    }
    // Guards against a vacuous pass if no kept point falls inside the frame.
    EXPECT_GT(inside, 0);

    const gdl_render::Image axonometry = gdl_render::readPng(state.at("renders")[1].at("file").get<std::string>());
    // The 3D image keeps the size of a view of the whole extent, unaffected by the plan frame.
    EXPECT_EQ(axonometry.width, gdl_render::AxonometricView(extent).width());
    EXPECT_FALSE(state.at("renders")[1].contains("frame"));
}

// Runs the simulator directly with only a script, so the project has no story 4.
TEST(RenderStep, FailsOnAStoryTheProjectDoesNotHave) {
    testing_support::TempDir dir;
    const testing_support::ProcessResult result = [&] {
        // The script is written before the process starts, because the simulator reads it from a
        // file.
        testing_support::writeFile(dir / "script.json", json::array({{{"render", {{"folder", (dir / "r").string()}, {"story", 4}}}}}).dump());
        return testing_support::runProcess(ARCHICAD_SIM, {"--addon", ADDON_MODULE, "--script", (dir / "script.json").string(),
                                                          "--out", (dir / "out.json").string()});
    }();
    EXPECT_EQ(result.exitCode, 1);
    // The exact stderr text is checked, including the program prefix and the trailing newline.
    EXPECT_EQ(result.err, "archicad-sim: No story 4\n");
}

} // namespace
