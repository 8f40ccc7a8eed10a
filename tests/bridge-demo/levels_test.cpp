// Stories read from a scan's heights: a floor is a level surface with a ceiling at a room's height
// above it, and no slab's underside counts as one; a scan that shows no floor stands story 0 on
// its ground.
#include "demo_house.h"
#include "levels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

namespace {

// A number in [0, 1) that looks random and is the same on every machine.
double scattered(std::uint64_t i) {
    std::uint64_t z = i * 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<double>((z ^ (z >> 31)) >> 11) / 9007199254740992.0;
}

struct Surface {
    double level = 0;
    int points = 0;
};

// Points on level surfaces with a scanner's few millimetres of noise, and walls filling the
// heights between `wallsFrom` and `wallsTo` evenly.
std::vector<double> heightsOf(std::initializer_list<Surface> surfaces, double wallsFrom, double wallsTo, int wallPoints) {
    std::vector<double> heights;
    std::uint64_t i = 0;
    for (const Surface& surface : surfaces)
        for (int n = 0; n < surface.points; ++n)
            heights.push_back(surface.level + (scattered(++i) - 0.5) * 0.006);
    for (int n = 0; n < wallPoints; ++n)
        heights.push_back(wallsFrom + (wallsTo - wallsFrom) * scattered(++i));
    return heights;
}

// The demo house as its scan samples it, in site coordinates.
std::vector<double> demoHouseHeights() {
    const demo_house::House house = demo_house::demoHouse();
    const demo_house::Scan scan(house);
    std::vector<double> heights;
    for (const auto& [layer, count] : {std::pair{demo_house::Layer::Terrain, 20000}, {demo_house::Layer::Building, 30000},
                                       {demo_house::Layer::Vegetation, 10000}})
        for (int i = 0; i < count; ++i)
            heights.push_back(scan.point(layer, static_cast<std::uint64_t>(i), 5).z);
    return heights;
}

struct Case {
    std::string_view scan;
    std::vector<double> heights;
    std::vector<double> levels;
    double within = 0; // of each level
    bool onFloors = true;
};

TEST(StoryLevels, AreTheFloorsOfTheScanOrItsGround) {
    std::vector<double> random;
    for (std::uint64_t i = 0; i < 1065; ++i)
        random.push_back(406 + 180 * scattered(i));
    const demo_house::House house = demo_house::demoHouse();
    const Case cases[] = {
        {"the demo house: ground and upper floor",
         demoHouseHeights(),
         {house.origin[2] + house.storeys[0].level, house.origin[2] + house.storeys[1].level},
         0.005},
        {"two rooms one above the other: the ceilings are not floors",
         heightsOf({{10.0, 4000}, {12.65, 3000}, {12.9, 4000}, {15.55, 3000}}, 10.0, 15.55, 40000),
         {10.0, 12.9},
         0.005},
        {"flat ground a step below the ground floor",
         heightsOf({{9.7, 8000}, {10.0, 4000}, {12.65, 3000}}, 9.7, 12.65, 20000),
         {10.0},
         0.005},
        {"a terrace under the open sky above a slope: no ceiling over it, so no floor; story 0 on the ground",
         heightsOf({{10.0, 4000}}, 6.0, 30.0, 20000),
         {6.0 + 0.02 * 24000 / 20000 * 24},
         0.1,
         false},
        {"sloping terrain: story 0 on the ground, 2% of it below",
         heightsOf({}, 400.0, 580.0, 50000),
         {403.6},
         0.5,
         false},
        {"a thousand heights over a hillside: chance makes no floor",
         random,
         {406 + 0.02 * 180},
         1.5,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scan);
        const bridge_demo::StoryLevels found = bridge_demo::storyLevels(c.heights);
        EXPECT_EQ(found.onFloors, c.onFloors);
        const std::vector<double>& levels = found.levels;
        EXPECT_EQ(levels.size(), c.levels.size()) << "first at " << levels.front() << ", last at " << levels.back();
        for (std::size_t i = 0; i < std::min(levels.size(), c.levels.size()); ++i)
            EXPECT_NEAR(levels[i], c.levels[i], c.within) << "story " << i;
    }
}

} // namespace
