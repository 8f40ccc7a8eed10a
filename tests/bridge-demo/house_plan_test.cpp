// The demo's pictures, looked at with the house's own description in hand: on the ground floor's
// plan every wall shows as a band and its door gaps stay empty, and the upper floor's plan shows
// its own walls where the ground floor has none and none where the ground floor has its own. The
// house's scan delivered as a LAS file and inserted on stories read from its heights shows the
// same walls on its stories' plans.
#include "demo_house.h"
#include "gdl_render.h"
#include "render.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <memory>

namespace {

namespace fs = std::filesystem;
using demo_house::Wall;
using nlohmann::json;

constexpr double kCut = 1.2;   // the default cut above the story
constexpr double kDepth = 0.1; // and the band below it

// What the demo left of one placed object: the project it stands in, its pictures, and where
// the house's coordinates land in the project.
struct PlacedHouse {
    json state;
    demo_house::House house = demo_house::demoHouse();
    std::unique_ptr<gdl_render::PlanView> plan; // the plans' common frame
    double offsetX = 0, offsetY = 0;            // from house coordinates to the project's
    double groundFloorInProject = 0;

    const json& record(const std::string& view, int story) const {
        for (const json& record : state.at("renders"))
            if (record.at("view") == view && record.at("story") == story)
                return record;
        throw std::runtime_error("no picture");
    }

    gdl_render::Image picture(const std::string& view, int story) const {
        return gdl_render::readPng(record(view, story).at("file").get<std::string>());
    }

    // Whether anything is drawn within half the wall's thickness of the centre line's point.
    bool drawnAcross(const gdl_render::Image& image, const Wall& wall, double along) const {
        const auto [x, y] = wall.at(along);
        const bool alongX = wall.y0 == wall.y1;
        const double half = wall.thickness / 2;
        const gdl_render::Pixel a = plan->pixelOf(offsetX + x - (alongX ? 0 : half), offsetY + y - (alongX ? half : 0));
        const gdl_render::Pixel b = plan->pixelOf(offsetX + x + (alongX ? 0 : half), offsetY + y + (alongX ? half : 0));
        for (int py = std::min(a.y, b.y); py <= std::max(a.y, b.y); ++py)
            for (int px = std::min(a.x, b.x); px <= std::max(a.x, b.x); ++px)
                if (image.at(px, py) != gdl_render::kBackground)
                    return true;
        return false;
    }
};

// One run of the demo: it takes a few seconds, so the tests share it.
struct DemoRun {
    testing_support::TempDir dir;
    testing_support::ProcessResult result;
    PlacedHouse transferred; // from Selvox, moved aside and refreshed
    PlacedHouse delivered;   // from the LAS file, on stories from its heights
};

// Whether the cut band passes through the opening: a door, or a window whose sill lies below it.
bool cutOpen(const demo_house::Opening& opening) {
    return opening.sill < kCut - kDepth && opening.head > kCut;
}

// Distances along the wall, every 0.1 m, that lie in its solid part at the cut, away from its
// ends and from the edges of its openings.
std::vector<double> solidStations(const Wall& wall) {
    std::vector<double> stations;
    for (double along = 0.3; along < wall.length() - 0.3; along += 0.1) {
        bool solid = true;
        for (const demo_house::Opening& opening : wall.openings)
            if (cutOpen(opening) && along > opening.from - 0.2 && along < opening.to + 0.2)
                solid = false;
        if (solid)
            stations.push_back(along);
    }
    return stations;
}

// Whether a point of a wall lies near any wall of the storey.
bool nearAnyWall(const demo_house::Storey& storey, const Wall& wall, double along) {
    const auto [x, y] = wall.at(along);
    for (const Wall& other : storey.walls) {
        const double dx = std::max({0.0, std::min(other.x0, other.x1) - x, x - std::max(other.x0, other.x1)});
        const double dy = std::max({0.0, std::min(other.y0, other.y1) - y, y - std::max(other.y0, other.y1)});
        if (std::hypot(dx, dy) < other.thickness / 2 + 0.4)
            return true;
    }
    return false;
}

// Reads how the demo left a project: the frame of its plans and where the house's coordinates,
// moved by `grid` in the file the object was made from, land in the project.
void readPlacedHouse(PlacedHouse& placed, const fs::path& stateFile, const demo_house::Vec3& grid) {
    placed.state = json::parse(testing_support::readFile(stateFile));
    for (const json& record : placed.state.at("renders"))
        if (record.at("view") == "floor_plan") {
            const json& frame = record.at("frame");
            placed.plan = std::make_unique<gdl_render::PlanView>(
                gdl_render::Extent{frame.at("min")[0].get<double>(), frame.at("min")[1].get<double>(), 0,
                                   frame.at("max")[0].get<double>(), frame.at("max")[1].get<double>(), 0, false});
            break;
        }

    const json& element = placed.state.at("elements").at(0);
    std::string link;
    const std::string hex = element.at("user_data").at("data_hex");
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        link.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    const json anchor = json::parse(link).at("anchor_m");
    const demo_house::Vec3& origin = placed.house.origin;
    placed.offsetX = origin[0] + grid[0] - anchor[0].get<double>() + element.at("x").get<double>();
    placed.offsetY = origin[1] + grid[1] - anchor[1].get<double>() + element.at("y").get<double>();
    double homeLevel = 0;
    for (const json& story : placed.state.at("stories"))
        if (story.at("index") == element.at("story"))
            homeLevel = story.at("level").get<double>();
    placed.groundFloorInProject =
        origin[2] + grid[2] - anchor[2].get<double>() + homeLevel + element.at("elevation").get<double>();
}

const DemoRun& demoRun() {
    static const std::unique_ptr<DemoRun> run = [] {
        auto made = std::make_unique<DemoRun>();
        const fs::path work = made->dir / "demo";
        made->result = testing_support::runProcess(DEMO_PROGRAM, {work.string(), "1000000"});
        // Each test says what it misses of what the run left.
        if (made->result.exitCode == 0 && fs::exists(work / "refresh-result.json"))
            readPlacedHouse(made->transferred, work / "refresh-result.json", {0, 0, 0});
        if (made->result.exitCode == 0 && fs::exists(work / "draw-file-result.json"))
            readPlacedHouse(made->delivered, work / "draw-file-result.json", demo_house::kNationalGrid);
        return made;
    }();
    return *run;
}

// How many pixels of the picture are drawn on, within the given corners (caption, frame and
// scale bar left out) or in the whole picture.
int drawnPixels(const gdl_render::Image& image, gdl_render::Pixel from = {0, 0}, gdl_render::Pixel to = {-1, -1}) {
    if (to.x < 0)
        to = {image.width - 1, image.height - 1};
    int drawn = 0;
    for (int y = std::min(from.y, to.y); y <= std::max(from.y, to.y); ++y)
        for (int x = std::min(from.x, to.x); x <= std::max(from.x, to.x); ++x)
            drawn += image.at(x, y) != gdl_render::kBackground ? 1 : 0;
    return drawn;
}

// The share of each storey's own solid wall stations (away from the other storey's walls) that
// its plan draws; and whether any is drawn on the other storey's plan.
void expectEachStoreysOwnWalls(const PlacedHouse& run, double share) {
    const gdl_render::Image pictures[] = {run.picture("floor_plan", 0), run.picture("floor_plan", 1)};
    for (int storey : {0, 1}) {
        const demo_house::Storey& own = run.house.storeys[storey];
        const demo_house::Storey& other = run.house.storeys[1 - storey];
        int checked = 0, drawn = 0;
        for (const Wall& wall : own.walls)
            for (double along : solidStations(wall)) {
                if (nearAnyWall(other, wall, along))
                    continue;
                ++checked;
                drawn += run.drawnAcross(pictures[storey], wall, along) ? 1 : 0;
                EXPECT_FALSE(run.drawnAcross(pictures[1 - storey], wall, along)) << other.name << " at " << along;
            }
        EXPECT_GT(checked, 50) << own.name << " has walls of its own";
        EXPECT_GE(drawn, share * checked) << own.name;
    }
}

TEST(DemoHouse, TheFloorPlansShowTheHousesWallsOnTheirStories) {
    const DemoRun& demo = demoRun();
    ASSERT_EQ(demo.result.exitCode, 0) << demo.result.err;
    const PlacedHouse& run = demo.transferred;
    ASSERT_TRUE(run.plan);

    // The stories are the house's floors, and its ground floor sits on story 0.
    EXPECT_NEAR(run.groundFloorInProject, 0.0, 1e-6);
    const json& stories = run.state.at("stories");
    ASSERT_EQ(stories.size(), run.house.storeys.size());
    for (std::size_t i = 0; i < stories.size(); ++i)
        EXPECT_NEAR(stories[i].at("level").get<double>(), run.house.storeys[i].level, 1e-9);

    // The ground floor's plan: each wall a band, each door and window the cut passes through a gap.
    const gdl_render::Image pictures[] = {run.picture("floor_plan", 0), run.picture("floor_plan", 1)};

    // The plans are framed on the house, not on the whole plot: it spans most of the picture.
    const int houseAcross = run.plan->pixelOf(run.offsetX + run.house.width, 0).x - run.plan->pixelOf(run.offsetX, 0).x;
    EXPECT_GE(houseAcross, 0.6 * pictures[0].width);
    int gaps = 0;
    for (const Wall& wall : run.house.storeys[0].walls) {
        SCOPED_TRACE("wall from " + std::to_string(wall.x0) + ", " + std::to_string(wall.y0));
        const std::vector<double> stations = solidStations(wall);
        int drawn = 0;
        for (double along : stations)
            drawn += run.drawnAcross(pictures[0], wall, along) ? 1 : 0;
        EXPECT_GE(drawn, 0.95 * static_cast<double>(stations.size())) << "of " << stations.size();
        for (const demo_house::Opening& opening : wall.openings) {
            if (!cutOpen(opening))
                continue;
            ++gaps;
            for (double along = opening.from + 0.15; along < opening.to - 0.15; along += 0.05)
                EXPECT_FALSE(run.drawnAcross(pictures[0], wall, along)) << "in the opening at " << opening.from;
        }
    }
    EXPECT_GE(gaps, 8) << "doors and windows the cut passes through";

    // Each floor's plan shows the walls the other floor does not have, and not the other's.
    expectEachStoreysOwnWalls(run, 0.95);
}

// The title of the house's contact sheet counts every point the object holds, as a reader
// takes a count in, not only the first layer's.
TEST(DemoHouse, TheContactSheetsTitleCountsEveryPoint) {
    const DemoRun& demo = demoRun();
    ASSERT_EQ(demo.result.exitCode, 0) << demo.result.err;
    ASSERT_TRUE(demo.transferred.plan);
    const std::uint64_t points = demo.transferred.record("3d", 0).at("points").get<std::uint64_t>();
    ASSERT_GT(points, 1'000'000u) << "the terrain and the building";
    const std::string digits = std::to_string(points);
    std::string counted;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            counted.push_back(',');
        counted.push_back(digits[i]);
    }
    EXPECT_NE(demo.result.out.find("contact sheet \"Scanned house placed in Archicad: " + counted + " points ("),
              std::string::npos)
        << demo.result.out;
}

// The scan delivered as a LAS file lies in a national grid with its heights above sea level. On
// stories read from those heights its plans cut the house as the house's own plans do: story 0
// at the ground floor, story 1 at the upper floor, each plan with its storey's walls.
TEST(DemoHouse, TheDeliveredScansPlansShowTheHouseOnStoriesFromItsHeights) {
    const DemoRun& demo = demoRun();
    ASSERT_EQ(demo.result.exitCode, 0) << demo.result.err;
    const PlacedHouse& run = demo.delivered;
    ASSERT_TRUE(run.plan) << "no plan of the point file's object:\n" << demo.result.out;

    // The 3D view shows the scan as surfaces, not a scatter: the house, the trees and the ground
    // cover much of the picture.
    const gdl_render::Image view = run.picture("3d", 0);
    EXPECT_GE(drawnPixels(view), view.width * view.height / 5);

    const json& stories = run.state.at("stories");
    ASSERT_EQ(stories.size(), run.house.storeys.size()) << stories.dump();
    for (std::size_t i = 0; i < stories.size(); ++i)
        EXPECT_NEAR(stories[i].at("level").get<double>(), run.house.origin[2] + run.house.storeys[i].level, 0.011)
            << "story " << i;
    EXPECT_NEAR(run.groundFloorInProject, stories[0].at("level").get<double>(), 0.011);

    // Within the plans' frame, a few pixels in from its dotted line, the cut draws the walls.
    const json& frame = run.record("floor_plan", 0).at("frame");
    const gdl_render::Pixel a = run.plan->pixelOf(frame.at("min")[0].get<double>(), frame.at("min")[1].get<double>());
    const gdl_render::Pixel b = run.plan->pixelOf(frame.at("max")[0].get<double>(), frame.at("max")[1].get<double>());
    const gdl_render::Pixel from{std::min(a.x, b.x) + 3, std::min(a.y, b.y) + 3};
    const gdl_render::Pixel to{std::max(a.x, b.x) - 3, std::max(a.y, b.y) - 3};
    for (int story : {0, 1})
        EXPECT_GE(drawnPixels(run.picture("floor_plan", story), from, to), (to.x - from.x) * (to.y - from.y) / 50)
            << "story " << story << "'s plan is drawn on, of " << (to.x - from.x) * (to.y - from.y);
    // The file holds a seventh of the project's points, so its walls are drawn more sparsely.
    expectEachStoreysOwnWalls(run, 0.75);
}

} // namespace
