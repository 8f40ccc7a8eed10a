/*
 * Checks each ladder level's cube-count estimate from the occupancy sketch against an exact count
 * made by sorting and deduplicating cube indices. One pass feeds both sketches the same 1 mm step
 * indices of every point. One sketch has a limit no count can reach; the other has a limit of
 * 20,000. For each level the unlimited estimate must fall within 3% of the exact count plus half a
 * cube. The limited sketch must either read above its limit or match the unlimited one exactly.
 */
#include "reference.h"
#include "thinning/detail/occupancy_sketch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace thinning_test;
using quelmar::kThinningLadderMetres;
using quelmar::ladderGrid;

TEST(ThinningSketch, EstimatesTheCubesOfEveryLadderSpacingWithinAFewPercent) {
    // Two walls and a floor of a 30 m hall, with 2 cm of noise, and a few points far out.
    std::mt19937_64 random(9);
    std::uniform_real_distribution<double> along(0, 30);
    std::normal_distribution<double> noise(0, 0.02);
    std::vector<Point> cloud;
    for (std::uint32_t i = 0; i < 300'000; ++i) {
        const double a = along(random), b = along(random) / 3;
        // i % 3 puts a third of the 300,000 points on each of three planes: a 30 × 30 m floor at z
        // ≈ 0, a 30 × 10 m wall at y ≈ 0, and a 30 × 10 m wall about 1000 m and 2000 m away on x
        // and y.
        switch (i % 3) {
        case 0: cloud.push_back(makePoint(a, b * 3, noise(random), i)); break;
        case 1: cloud.push_back(makePoint(a, noise(random), b, i)); break;
        default: cloud.push_back(makePoint(noise(random) - 1000, a - 2000, b, i)); break;
        }
    }

    std::vector<std::uint64_t> multiples;
    for (std::size_t level = 0; level < kThinningLadderMetres.size(); ++level)
        multiples.push_back(ladderGrid(level, 1.0).multiple);
    quelmar::thinning_detail::OccupancySketch sketch(multiples, 1e18);
    // One that stops following the grids once they are estimated above 20,000 cubes.
    constexpr double kEnough = 20'000;
    quelmar::thinning_detail::OccupancySketch enough(multiples, kEnough);
    // Both sketches get identical indices, so any difference between their estimates can only come
    // from the limit.
    const quelmar::CubeGrid steps{0.001, 1};
    for (const Point& p : cloud) {
        sketch.add(referenceIndex(p.x, steps), referenceIndex(p.y, steps), referenceIndex(p.z, steps));
        enough.add(referenceIndex(p.x, steps), referenceIndex(p.y, steps), referenceIndex(p.z, steps));
    }

    for (std::size_t level = 0; level < kThinningLadderMetres.size(); ++level) {
        SCOPED_TRACE(kThinningLadderMetres[level]);
        const quelmar::CubeGrid grid = ladderGrid(level, 1.0);
        std::vector<std::array<std::int64_t, 3>> cubes;
        for (const Point& p : cloud)
            cubes.push_back({referenceIndex(p.x, grid), referenceIndex(p.y, grid), referenceIndex(p.z, grid)});
        std::sort(cubes.begin(), cubes.end());
        // std::unique moves the distinct cubes to the front of the sorted vector and returns their
        // end, so the distance from begin is the exact number of occupied cubes.
        const double exact = static_cast<double>(std::unique(cubes.begin(), cubes.end()) - cubes.begin());
        // For 10,000 cubes the estimate may be off by 300.5; for 10 cubes only by 0.8, so small
        // levels must come out almost exactly.
        EXPECT_NEAR(sketch.estimate(level), exact, 0.03 * exact + 0.5);
        // A read above the limit is required only when the exact count exceeds it by 5%. Up to
        // 21,000 cubes, the limited sketch must give exactly the unlimited sketch's estimate.
        if (exact > 1.05 * kEnough) {
            EXPECT_GT(enough.estimate(level), kEnough);
        } else {
            EXPECT_EQ(enough.estimate(level), sketch.estimate(level));
        }
    }
}

} // namespace
