/*
 * Tests Thinner against referenceThin and against hand-worked expectations. Each cloud goes
 * through both add() point by point and addAll() with the whole cloud. The tests compare every
 * field of the kept points in order, and check that repeated runs and reuse after take() give
 * identical bytes. They also check where a cap first refuses a point, and that bad spacings and
 * points without a cube are refused with exact messages while the thinner's state stays unchanged.
 */
#include "reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace {

using namespace thinning_test;
using quelmar::KeptPoints;
using quelmar::Thinner;

// The two ways in: add() point by point, and addAll() with the whole cloud.
enum class Feed { OneByOne, AllAtOnce };
// Listed so that each check loops over both ways of feeding a cloud.
constexpr Feed kFeeds[] = {Feed::OneByOne, Feed::AllAtOnce};

// Every add must report true, so this helper only suits clouds that stay within the thinner's cap;
// take() then hands out the kept points and ends the run.
std::vector<Point> thin(const std::vector<Point>& cloud, Thinner thinner, Feed feed) {
    if (feed == Feed::OneByOne) {
        for (const Point& p : cloud)
            EXPECT_TRUE(thinner.add(p));
    } else {
        EXPECT_TRUE(thinner.addAll(cloud));
    }
    return toVector(thinner.take());
}

// Cubes of side 0.5. The comments give each point's cube and squared distance to its centre.
std::vector<Point> handMadeCloud() {
    // The largest double below -0.5. Point 15 at exactly -0.5 falls in cube -1, because a lower
    // face belongs to the cube above it; point 16 just below it falls in cube -2.
    const double before = std::nextafter(-0.5, -1.0);
    return {
        makePoint(0.125, 0.125, 0.125, 0),     // (0,0,0)    0.046875, first in its cube
        makePoint(-0.5, 0.25, 0.25, 1),        // (-1,0,0)   0.0625, on the cube's lower face
        makePoint(0.625, 0.25, 0.25, 2),       // (1,0,0)    0.015625
        makePoint(0.0, 0.25, 0.25, 3),         // (0,0,0)    0.0625, on a face, farther than 0
        makePoint(0.875, 0.25, 0.25, 4),       // (1,0,0)    0.015625, as near as 2: 2 stays
        makePoint(0.25, 0.25, 0.375, 5),       // (0,0,0)    0.015625, nearer: replaces 0
        makePoint(-0.0, -0.0, 0.25, 6),        // (0,0,0)    0.125 (minus zero is in cube 0)
        makePoint(1.0, 0.25, 0.25, 7),         // (2,0,0)    0.0625, the face at 1 opens cube 2
        makePoint(-0.25, 0.25, 0.25, 8),       // (-1,0,0)   0, the centre: replaces 1
        makePoint(-1.5, -1.5, -1.5, 9),        // (-3,-3,-3) 0.1875, on three faces
        makePoint(-1.25, -1.375, -1.125, 10),  // (-3,-3,-3) 0.03125, replaces 9
        makePoint(-1.125, -1.25, -1.375, 11),  // (-3,-3,-3) 0.03125, as near as 10: 10 stays
        makePoint(0.75, 0.125, 0.25, 12),      // (1,0,0)    0.015625, as near as 2: 2 stays
        makePoint(-0.25, 0.25, 0.25, 13),      // (-1,0,0)   0, the same place as 8: 8 stays
        makePoint(0.25, -0.25, 0.25, 14),      // (0,-1,0)   0
        makePoint(0.25, -0.5, 0.25, 15),       // (0,-1,0)   0.0625, on the lower face
        makePoint(0.25, before, 0.25, 16),     // (0,-2,0)   just below that face
    };
}

TEST(Thinner, KeepsThePointNearestEachCubeCentreInTheOrderTheCubesWereFirstOccupied) {
    const std::vector<Point> cloud = handMadeCloud();
    std::vector<Point> expected;
    // The winners in the order their cubes were first occupied: (0,0,0) opened by 0 but held by 5,
    // (-1,0,0) by 8, (1,0,0) by 2, then 7, 10, 14 and 16. Time is zeroed because kept points lose
    // it.
    for (const std::uint32_t serial : {5u, 8u, 2u, 7u, 10u, 14u, 16u}) {
        expected.push_back(cloud[serial]);
        expected.back().time = 0;
    }
    // The same cubes through whole multiples of a finer step.
    const std::pair<const char*, CubeGrid> grids[] = {
        {"0.5", {0.5, 1}}, {"2 x 0.25", {0.25, 2}}, {"4 x 0.125", {0.125, 4}}, {"8 x 0.0625", {0.0625, 8}}};
    // Each grid needs the floor of the step and a floored division by the multiple to give the 0.5
    // cubes. For example, -0.25 at unit 0.0625 is step -4; -4 / 8 truncates to 0, and since 0 × 8
    // > -4 the cube becomes -1.
    for (const auto& [name, grid] : grids) {
        SCOPED_TRACE(name);
        for (const Feed feed : kFeeds)
            EXPECT_EQ(fields(thin(cloud, Thinner(grid), feed)), fields(expected));
        // The reference itself must also agree with the hand-worked cubes and distances.
        EXPECT_EQ(fields(referenceThin(cloud, grid)), fields(expected));
    }
}

TEST(Thinner, KeepsASubsetWithOnePointPerOccupiedCube) {
    struct Case {
        const char* name;
        std::vector<Point> cloud;
        CubeGrid grid;
    };
    std::mt19937_64 random(11);
    std::vector<Case> cases;
    // Enough points that the table grows many times and the points fill several blocks.
    cases.push_back({"200k points in a metre at 5 mm", uniformCloud(random, 200'000, 1.0, {0, 0, 0}), {0.005, 1}});
    cases.push_back({"negative corner at 0.1", uniformCloud(random, 30'000, 2.0, {-3, -2.5, -1}), {0.1, 1}});
    cases.push_back({"blobs at 7 x 3 mm", clusteredCloud(random, 40'000, 0.05), {0.003, 7}});
    // Near 5,000,000 m at 1 mm the step indices are around 5 × 10^9, beyond the range of 32 bits.
    cases.push_back({"national grid at 1 mm", uniformCloud(random, 50'000, 0.2, {5e6, 5e6, 150}), {0.001, 1}});
    // Coordinates in whole millimetres, as scanners and LAS files give them: many lie on cube faces,
    // or within a rounding of them.
    std::vector<Point> quantized = uniformCloud(random, 60'000, 0.4, {-0.2, -0.1, -0.3});
    for (Point& p : quantized)
        p.x = std::round(p.x * 1000) / 1000, p.y = std::round(p.y * 1000) / 1000, p.z = std::round(p.z * 1000) / 1000;
    cases.push_back({"millimetres at 5 mm", quantized, {0.005, 1}});
    cases.push_back({"millimetres at 10 x 1 mm", quantized, {0.001, 10}});
    // At 0.1 mm every whole millimetre is a whole number of steps. The cube of each point then
    // rests on how coordinate / unit rounds, and the thinner must round it as referenceIndex does.
    cases.push_back({"millimetres at 0.1 mm", quantized, {0.0001, 1}});
    std::vector<Point> sorted = uniformCloud(random, 60'000, 0.3, {0, 0, 0});
    // Sorted input has strong locality, unlike the shuffled order of the other cases.
    std::sort(sorted.begin(), sorted.end(), [](const Point& a, const Point& b) { return a.x < b.x; });
    cases.push_back({"sorted along x at 20 mm", sorted, {0.02, 1}});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Point> kept = thin(c.cloud, Thinner(c.grid), Feed::OneByOne);
        const std::vector<Point> expected = referenceThin(c.cloud, c.grid);
        // These bounds make sure each case is worth testing: it keeps over a thousand cubes and
        // really drops some points.
        ASSERT_GT(expected.size(), 1000u);
        ASSERT_LT(expected.size(), c.cloud.size());
        EXPECT_EQ(fields(kept), fields(expected));
        // A fresh thinner fed with addAll must keep the same points as the one fed point by point.
        EXPECT_EQ(fields(thin(c.cloud, Thinner(c.grid), Feed::AllAtOnce)), fields(expected));

        // Each kept point is an input point, unchanged but for its time, and alone in its cube.
        std::set<Fields> input;
        // Zeroing the time lets a kept point match its source exactly, since the thinner drops the
        // time.
        for (Point p : c.cloud) {
            p.time = 0;
            input.insert(fields({p})[0]);
        }
        std::set<std::array<std::int64_t, 3>> cubes;
        for (const Point& p : kept) {
            EXPECT_TRUE(input.count(fields({p})[0]));
            // insert().second is false when a second kept point lands in an already-seen cube.
            EXPECT_TRUE(cubes.insert({referenceIndex(p.x, c.grid), referenceIndex(p.y, c.grid),
                                      referenceIndex(p.z, c.grid)})
                            .second);
        }
    }
}

TEST(Thinner, GivesTheSameBytesEveryTimeAndAfterHandingOut) {
    std::mt19937_64 random(3);
    std::vector<Point> cloud = clusteredCloud(random, 50'000, 0.2);
    // The last point in the cube of the first: a run after take() starts in the cube the run
    // before ended in.
    cloud.push_back(cloud.front());
    // The copy sits exactly where the first point is, so it ties with it and must lose under the
    // strict nearer rule. The changed colour would show in the bytes if it won.
    cloud.back().color ^= 0xFF;
    Thinner thinner(0.01);
    std::vector<std::vector<Point>> runs;
    // The same thinner runs twice; the second run must give the same bytes as the first.
    for (int run = 0; run < 2; ++run) { // the second run starts afresh after take()
        for (const Point& p : cloud)
            thinner.add(p);
        runs.push_back(toVector(thinner.take()));
    }
    for (const Feed feed : kFeeds)
        runs.push_back(thin(cloud, Thinner(0.01), feed));
    ASSERT_GT(runs[0].size(), 1000u);
    for (const auto& run : runs) {
        ASSERT_EQ(run.size(), runs[0].size());
        // memcmp compares every byte of each Point, not only the fields that fields() lists.
        EXPECT_EQ(std::memcmp(run.data(), runs[0].data(), run.size() * sizeof(Point)), 0);
    }
}

TEST(Thinner, GoesOverItsCapWhenOneMoreCubeIsOccupied) {
    std::mt19937_64 random(5);
    const std::vector<Point> cloud = uniformCloud(random, 5'000, 1.0, {0, 0, 0});
    const CubeGrid grid{0.1, 1};
    const std::vector<Point> expected = referenceThin(cloud, grid);
    const std::uint64_t cubes = expected.size();
    // Where each count of occupied cubes is first passed.
    std::vector<std::size_t> opens;
    std::set<std::array<std::int64_t, 3>> seen;
    // opens[k] is the index of the point that first occupies a (k+1)th cube. A cap of k must
    // therefore refuse first at opens[k]; for example, a cap of 0 refuses point 0.
    for (std::size_t i = 0; i < cloud.size(); ++i)
        if (seen.insert({referenceIndex(cloud[i].x, grid), referenceIndex(cloud[i].y, grid),
                         referenceIndex(cloud[i].z, grid)})
                .second)
            opens.push_back(i);
    ASSERT_EQ(opens.size(), cubes);
    ASSERT_GT(cubes, 100u);

    // Caps of 0, 1 and 37, one below, at and one above the exact cube count, and kNoCap.
    for (const std::uint64_t cap : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{37}, cubes - 1, cubes,
                                    cubes + 1, Thinner::kNoCap}) {
        SCOPED_TRACE(cap);
        Thinner thinner(grid.unit, cap);
        std::optional<std::size_t> firstRefused;
        for (std::size_t i = 0; i < cloud.size(); ++i)
            if (!thinner.add(cloud[i]) && !firstRefused)
                firstRefused = i;
        if (cap < cubes) {
            ASSERT_TRUE(firstRefused);
            EXPECT_EQ(*firstRefused, opens[cap]);
            EXPECT_TRUE(thinner.overCap());
            // Once over the cap, even a point in a cube already occupied is refused.
            EXPECT_FALSE(thinner.add(cloud[0])); // a cube it had occupied before: still over
            // A thinner over its cap reports zero capacity bytes, and take() throws
            // std::logic_error.
            EXPECT_EQ(thinner.capacityBytes(), 0u);
            EXPECT_THROW(thinner.take(), std::logic_error);
        } else {
            EXPECT_FALSE(firstRefused);
            EXPECT_FALSE(thinner.overCap());
            EXPECT_EQ(fields(toVector(thinner.take())), fields(expected));
        }
        Thinner all(grid.unit, cap);
        // addAll reports success only when the cap covers every cube of the cloud.
        EXPECT_EQ(all.addAll(cloud), cap >= cubes);
        EXPECT_EQ(all.overCap(), cap < cubes);
        if (cap < cubes) {
            EXPECT_EQ(all.capacityBytes(), 0u);
        }
    }
}

TEST(Thinner, RefusesSpacingsThatAreNotFiniteAndPositive) {
    const double kNan = std::numeric_limits<double>::quiet_NaN();
    const double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        CubeGrid grid;
        const char* error;
    };
    const Case cases[] = {
        {{0.0, 1}, "Invalid thinning spacing 0: it must be a finite number greater than zero"},
        {{-0.0, 1}, "Invalid thinning spacing -0: it must be a finite number greater than zero"},
        {{-0.5, 1}, "Invalid thinning spacing -0.5: it must be a finite number greater than zero"},
        {{kNan, 1}, "Invalid thinning spacing nan: it must be a finite number greater than zero"},
        {{kInf, 1}, "Invalid thinning spacing inf: it must be a finite number greater than zero"},
        {{-kInf, 1}, "Invalid thinning spacing -inf: it must be a finite number greater than zero"},
        {{1.0, 0}, "Invalid thinning cube multiple 0 for a unit of 1"},
        {{1.0, (std::uint64_t{1} << 53) + 1}, "Invalid thinning cube multiple 9007199254740993 for a unit of 1"},
        {{1e300, std::uint64_t{1} << 53}, "Invalid thinning cube multiple 9007199254740992 for a unit of 1e+300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(errorOf([&] { Thinner thinner(c.grid); }), c.error);
        // The one-argument constructor takes only a unit, so it is tried just for multiples of 1.
        if (c.grid.multiple == 1) {
            EXPECT_THROW(Thinner thinner(c.grid.unit), std::invalid_argument);
        }
    }
    // The smallest positive double is a spacing; only coordinates near zero have cubes then.
    Thinner tiny(std::numeric_limits<double>::denorm_min());
    // The origin's step index is 0, so it still has a cube under the smallest spacing.
    EXPECT_TRUE(tiny.add(makePoint(0, 0, 0, 1)));
}

TEST(Thinner, KeepsMillimetreCubesOfNationalGridCoordinates) {
    // Per cube a point at the centre and two 0.2 mm beside it, the centre one in the middle.
    const std::pair<const char*, CubeGrid> grids[] = {{"1 mm", {0.001, 1}}, {"5 x 1 mm", {0.001, 5}}};
    for (const auto& [name, grid] : grids) {
        SCOPED_TRACE(name);
        const double side = grid.unit * static_cast<double>(grid.multiple);
        std::vector<Point> cloud;
        std::vector<Point> expected;
        std::uint32_t serial = 0;
        // Cubes along x only: every point has the same y and z.
        const double y = 5'999'999.0 + side / 2;
        const double z = side / 2;
        for (std::int64_t i = 0; i < 400; ++i) {
            // The first cube index is 5 × 10^9 / multiple, so cube × side starts at 5,000,000 m
            // for either grid. With multiple 5 the index is 10^9 and the side is 5 mm.
            const double cube = static_cast<double>(5'000'000'000 / static_cast<std::int64_t>(grid.multiple) + i);
            const double centre = (cube + 0.5) * side;
            // With a side of 1 mm or more, ±0.2 mm stays inside the cube. The centre point comes
            // second, so it must replace the first and then hold against the third.
            for (const double offset : {-0.2e-3, 0.0, 0.2e-3}) {
                cloud.push_back(makePoint(centre + offset, y, z, serial++));
                if (offset == 0) {
                    expected.push_back(cloud.back());
                    expected.back().time = 0;
                }
            }
        }
        for (const Feed feed : kFeeds)
            EXPECT_EQ(fields(thin(cloud, Thinner(grid), feed)), fields(expected));
    }
}

TEST(Thinner, RefusesPointsWithoutACubeAndStaysAsItWas) {
    const double kNan = std::numeric_limits<double>::quiet_NaN();
    const double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        double spacing;
        double coordinate;
        const char* error; // empty: the point has a cube
    };
    const Case cases[] = {
        {0.001, 1e300, "Cannot thin a point at coordinate 1e+300: too far from the origin for cubes of 0.001"},
        {0.001, -1e300, "Cannot thin a point at coordinate -1e+300: too far from the origin for cubes of 0.001"},
        {1e-300, 1e10, "Cannot thin a point at coordinate 1e+10: too far from the origin for cubes of 1e-300"},
        {1.0, 0x1p63, "Cannot thin a point at coordinate 9223372036854775808: too far from the origin for cubes of 1"},
        {1.0, std::nextafter(0x1p63, 0.0), ""},
        {1.0, -0x1p63, ""},
        {0.001, 9.2e15, ""},
        {1.0, kNan, "Cannot thin a point whose coordinate nan is not a finite number"},
        {1.0, kInf, "Cannot thin a point whose coordinate inf is not a finite number"},
        {1.0, -kInf, "Cannot thin a point whose coordinate -inf is not a finite number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.coordinate);
        for (int axis = 0; axis < 3; ++axis) {
            Thinner thinner(c.spacing);
            const Point before = makePoint(0, 0, 0, 1);
            const Point after = makePoint(c.spacing * 0.5, c.spacing * 0.5, c.spacing * 0.5, 3);
            ASSERT_TRUE(thinner.add(before));
            Point odd = makePoint(0, 0, 0, 2);
            (axis == 0 ? odd.x : axis == 1 ? odd.y : odd.z) = c.coordinate;
            if (*c.error) {
                EXPECT_EQ(errorOf([&] { thinner.add(odd); }), c.error);
                // After a refusal the thinner must still accept points. Its result must equal the
                // reference for the two good points alone, so the refused point left no trace.
                ASSERT_TRUE(thinner.add(after));
                EXPECT_EQ(fields(toVector(thinner.take())), fields(referenceThin({before, after}, {c.spacing, 1})));
            } else {
                EXPECT_TRUE(thinner.add(odd));
                // The far coordinate lies in a different cube from the origin, so two points are
                // kept.
                EXPECT_EQ(thinner.keptCount(), 2u);
            }
        }
    }
}

TEST(Thinner, TakesTheGroupUpToAPointWithoutACube) {
    std::mt19937_64 random(7);
    std::vector<Point> cloud = uniformCloud(random, 100, 1.0, {0, 0, 0});
    // In the middle of the second group of points fetched together.
    cloud[21].y = std::numeric_limits<double>::infinity();
    const std::vector<Point> before(cloud.begin(), cloud.begin() + 21);
    const std::vector<Point> after(cloud.begin() + 22, cloud.end());
    std::vector<Point> without = before;
    without.insert(without.end(), after.begin(), after.end());

    Thinner thinner(0.1);
    EXPECT_EQ(errorOf([&] { thinner.addAll(cloud); }),
              "Cannot thin a point whose coordinate inf is not a finite number");
    // Only the 21 points before the bad one are kept; the points after it in the same call are
    // not.
    EXPECT_EQ(thinner.keptCount(), referenceThin(before, {0.1, 1}).size());
    EXPECT_TRUE(thinner.addAll(after));
    // Handing over the rest afterwards gives the same result as a cloud that never held the bad
    // point.
    EXPECT_EQ(fields(toVector(thinner.take())), fields(referenceThin(without, {0.1, 1})));
}

} // namespace
