// The demo's pictures, looked at with the house's own description in hand: on the ground floor's
// plan every wall shows as a band and its door gaps stay empty, and the upper floor's plan shows
// its own walls where the ground floor has none and none where the ground floor has its own.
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

// A run of the demo: the project it leaves and its pictures.
struct DemoRun {
    testing_support::TempDir dir;
    json state;
    demo_house::House house = demo_house::demoHouse();
    std::unique_ptr<gdl_render::PlanView> plan; // the plans' common frame
    double offsetX = 0, offsetY = 0;            // from house coordinates to the project's
    double groundFloorInProject = 0;

    gdl_render::Image picture(const std::string& view, int story) const {
        for (const json& record : state.at("renders"))
            if (record.at("view") == view && record.at("story") == story)
                return gdl_render::readPng(record.at("file").get<std::string>());
        throw std::runtime_error("no picture");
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

// Runs the demo and reads how it left the project: the frame of its plans and where the house's
// coordinates land in the project.
void runDemo(DemoRun& run) {
    const fs::path work = run.dir / "demo";
    const testing_support::ProcessResult result = testing_support::runProcess(DEMO_PROGRAM, {work.string(), "1000000"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    run.state = json::parse(testing_support::readFile(work / "refresh-result.json"));
    for (const json& record : run.state.at("renders"))
        if (record.at("view") == "floor_plan") {
            const json& frame = record.at("frame");
            run.plan = std::make_unique<gdl_render::PlanView>(
                gdl_render::Extent{frame.at("min")[0].get<double>(), frame.at("min")[1].get<double>(), 0,
                                   frame.at("max")[0].get<double>(), frame.at("max")[1].get<double>(), 0, false});
            break;
        }

    const json& element = run.state.at("elements").at(0);
    std::string link;
    const std::string hex = element.at("user_data").at("data_hex");
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        link.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    const json anchor = json::parse(link).at("anchor_m");
    const demo_house::Vec3& origin = run.house.origin;
    run.offsetX = origin[0] - anchor[0].get<double>() + element.at("x").get<double>();
    run.offsetY = origin[1] - anchor[1].get<double>() + element.at("y").get<double>();
    run.groundFloorInProject = origin[2] - anchor[2].get<double>() + element.at("elevation").get<double>();
}

// One run of the demo for all three looks: it takes a few seconds.
TEST(DemoHouse, TheFloorPlansShowTheHousesWallsOnTheirStories) {
    DemoRun run;
    runDemo(run);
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
        EXPECT_GE(drawn, 0.95 * checked) << own.name;
    }
}

} // namespace
