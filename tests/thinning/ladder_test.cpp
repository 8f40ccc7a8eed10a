#include "reference.h"
#include "thinning/detail/ladder_search.h"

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
using quelmar::kThinningLadderMetres;
using quelmar::KeptPoints;
using quelmar::ladderGrid;
using quelmar::PointSink;
using quelmar::thinToBudget;
using quelmar::ThinningResult;
using quelmar::thinning_detail::LadderChoice;
using quelmar::thinning_detail::searchLadder;

constexpr std::size_t kLevels = kThinningLadderMetres.size();

std::vector<std::uint64_t> ladderMultiples() {
    std::vector<std::uint64_t> multiples;
    for (std::size_t level = 0; level < kLevels; ++level)
        multiples.push_back(ladderGrid(level, 1.0).multiple);
    return multiples;
}

// Counts per level as a cloud could have them: a level never occupies more cubes than one whose
// multiple divides its own, and otherwise anything, so that 5 mm may occupy more than 2 mm.
std::vector<std::uint64_t> nestedCounts(std::mt19937_64& random, const std::vector<std::uint64_t>& multiples) {
    std::vector<std::uint64_t> counts;
    for (std::size_t level = 0; level < multiples.size(); ++level) {
        std::uint64_t most = level == 0 ? 1 + random() % 1'000'000 : std::numeric_limits<std::uint64_t>::max();
        for (std::size_t finer = 0; finer < level; ++finer)
            if (multiples[level] % multiples[finer] == 0)
                most = std::min(most, counts[finer]);
        const std::uint64_t least = std::max<std::uint64_t>(1, most / (1 + random() % 8));
        counts.push_back(least + random() % (most - least + 1));
    }
    return counts;
}

TEST(ThinningLadderSearch, ChoosesTheFirstLevelThatFitsWhateverTheEstimates) {
    const std::vector<std::uint64_t> multiples = ladderMultiples();
    std::mt19937_64 random(21);
    std::uniform_real_distribution<double> factor(0.5, 2.0);
    const char* const kEstimates[] = {"exact", "off by up to two", "all zero", "all huge", "reversed"};
    bool sawRise = false;
    for (int round = 0; round < 3000; ++round) {
        const std::vector<std::uint64_t> counts = nestedCounts(random, multiples);
        for (std::size_t level = 1; level < kLevels; ++level)
            sawRise = sawRise || counts[level] > counts[level - 1];
        const std::size_t pick = random() % kLevels;
        const std::uint64_t budget = counts[pick] - random() % 2;
        std::optional<std::size_t> expected;
        for (std::size_t level = 0; level < kLevels && !expected; ++level)
            if (counts[level] <= budget)
                expected = level;

        const int mode = round % 5;
        std::vector<double> estimates;
        for (std::size_t level = 0; level < kLevels; ++level) {
            const double exact = static_cast<double>(counts[level]);
            estimates.push_back(mode == 0   ? exact
                                : mode == 1 ? exact * factor(random)
                                : mode == 2 ? 0.0
                                : mode == 3 ? 1e30
                                            : static_cast<double>(counts[kLevels - 1 - level]));
        }
        SCOPED_TRACE(std::string(kEstimates[mode]) + ", round " + std::to_string(round));

        std::vector<std::size_t> run;
        const auto pass = [&](std::size_t level) -> std::optional<KeptPoints> {
            run.push_back(level);
            if (counts[level] > budget)
                return std::nullopt;
            KeptPoints marker; // names the level whose pass it came from
            marker.append(makePoint(static_cast<double>(level), 0, 0, 1));
            return marker;
        };
        if (!expected) {
            EXPECT_EQ(errorOf([&] { searchLadder(multiples, estimates, budget, pass); }),
                      "Even the coarsest thinning keeps more than " + std::to_string(budget) + " points");
            continue;
        }
        const LadderChoice choice = searchLadder(multiples, estimates, budget, pass);
        ASSERT_EQ(choice.level, *expected);
        ASSERT_EQ(choice.points.size(), 1u);
        EXPECT_EQ(choice.points[0].x, static_cast<double>(*expected));
        EXPECT_EQ(choice.passes, run.size());
        // Every pass settles a level, but the answer's may run twice when estimates mislead.
        EXPECT_LE(run.size(), kLevels + 1);
        if (mode == 0) {
            // Right estimates: the passes that settle the finer levels, then the answer's own.
            EXPECT_LE(run.size(), 3u);
            EXPECT_EQ(run.back(), *expected);
        }
    }
    EXPECT_TRUE(sawRise) << "no counts that rise from one level to the next";
}

TEST(ThinningLadderSearch, FailsWhenAPassContradictsAnEarlierOne) {
    const std::vector<std::uint64_t> multiples = ladderMultiples();
    // 5 mm looks likely, so 2 mm runs first and fits; 1 mm is still open, so those points are
    // dropped; 1 mm goes over; 2 mm runs again for its points and now goes over too.
    std::vector<double> estimates(kLevels, 1e9);
    estimates[2] = 1;
    std::vector<std::size_t> run;
    const auto fitsOnlyOnce = [&](std::size_t level) -> std::optional<KeptPoints> {
        run.push_back(level);
        if (run.size() == 1)
            return KeptPoints();
        return std::nullopt;
    };
    EXPECT_EQ(errorOf([&] { searchLadder(multiples, estimates, 100, fitsOnlyOnce); }),
              "The points changed between thinning passes");
    EXPECT_EQ(run, (std::vector<std::size_t>{1, 0, 1}));
}

// thinToBudget over a cloud held in memory, counting the points each pass hands out.
struct CloudPasses {
    const std::vector<Point>& cloud;
    std::vector<std::size_t> handedOut;

    void operator()(const PointSink& sink) {
        handedOut.push_back(0);
        for (const Point& p : cloud) {
            ++handedOut.back();
            sink(p);
        }
    }
};

struct Expected {
    double spacing = 0;
    std::vector<Point> kept;
};

// Trying the ladder from the finest spacing up.
std::optional<Expected> bruteForce(const std::vector<std::vector<Point>>& perLevel, const std::vector<Point>& cloud,
                                   std::uint64_t budget) {
    if (cloud.size() <= budget) {
        Expected whole{0, cloud};
        for (Point& p : whole.kept)
            p.time = 0;
        return whole;
    }
    for (std::size_t level = 0; level < kLevels; ++level)
        if (perLevel[level].size() <= budget)
            return Expected{kThinningLadderMetres[level], perLevel[level]};
    return std::nullopt;
}

// Pairs of points 0.2 mm apart across the odd multiples of 5 mm: each pair shares a 2 mm cube but
// not a 5 mm one, so 5 mm occupies twice the cubes of 2 mm.
std::vector<Point> straddlingCloud(std::mt19937_64& random, std::size_t pairs) {
    std::vector<Point> cloud;
    std::uniform_int_distribution<int> slot(-200, 200);
    for (std::uint32_t i = 0; i < pairs; ++i) {
        const double x = (10.0 * slot(random) + 5) / 1000;
        const double y = (10.0 * slot(random) + 5) / 1000;
        const double z = (10.0 * slot(random) + 5) / 1000;
        cloud.push_back(makePoint(x - 0.0001, y, z, 2 * i));
        cloud.push_back(makePoint(x + 0.0001, y, z, 2 * i + 1));
    }
    return cloud;
}

TEST(ThinToBudget, MatchesTryingTheLadderFromTheFinestSpacing) {
    std::mt19937_64 random(31);
    struct Case {
        std::string name;
        std::vector<Point> cloud;
        double metresPerUnit;
    };
    std::vector<Case> cases;
    for (const double size : {0.01, 0.1, 1.0, 30.0, 2000.0})
        cases.push_back(
            {"uniform " + std::to_string(size) + " m", uniformCloud(random, 1500, size, {-size / 3, 0, 7}), 1.0});
    for (const double width : {0.002, 0.03, 1.0})
        cases.push_back({"blobs " + std::to_string(width) + " m", clusteredCloud(random, 2000, width), 1.0});
    cases.push_back({"straddling 5 mm faces", straddlingCloud(random, 600), 1.0});
    cases.push_back({"blobs in millimetres", clusteredCloud(random, 2000, 30.0), 0.001});
    cases.push_back({"uniform in feet", uniformCloud(random, 1500, 3.0, {100, -50, 0}), 0.3048});
    cases.push_back({"national grid", uniformCloud(random, 1500, 2.0, {5e6, 5e6, 300}), 1.0});

    bool sawRise = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<Point>> perLevel;
        std::set<std::uint64_t> budgets = {0, 1, 7, c.cloud.size() - 1, c.cloud.size()};
        for (std::size_t level = 0; level < kLevels; ++level) {
            perLevel.push_back(referenceThin(c.cloud, ladderGrid(level, c.metresPerUnit)));
            const std::uint64_t count = perLevel.back().size();
            budgets.insert({count - 1, count, count + 1});
            sawRise = sawRise || (level > 0 && count > perLevel[level - 1].size());
        }
        for (const std::uint64_t budget : budgets) {
            SCOPED_TRACE("budget " + std::to_string(budget));
            const std::optional<Expected> expected = bruteForce(perLevel, c.cloud, budget);
            CloudPasses passes{c.cloud, {}};
            if (!expected) {
                EXPECT_EQ(errorOf([&] { thinToBudget(std::ref(passes), budget, c.metresPerUnit); }),
                          "Even the coarsest thinning keeps more than " + std::to_string(budget) + " points");
                continue;
            }
            const ThinningResult result = thinToBudget(std::ref(passes), budget, c.metresPerUnit);
            EXPECT_EQ(result.spacingMetres, expected->spacing);
            EXPECT_EQ(result.inputCount, c.cloud.size());
            EXPECT_EQ(result.keptCount, expected->kept.size());
            EXPECT_EQ(fields(toVector(result.points)), fields(expected->kept));
            EXPECT_EQ(result.thinningPasses + 1, passes.handedOut.size());
        }
    }
    EXPECT_TRUE(sawRise) << "no cloud whose cube count rises from one spacing to the next";
}

// A spacing asked for by its length keeps, when it is one of the ladder's, exactly what a budget
// that settles on it keeps: the ladder's millimetre grid, not cubes of the spacing divided by the
// unit, whose faces may lie elsewhere by a rounding. Any other spacing has cubes of its own side.
TEST(ThinToSpacing, ALadderSpacingHasTheLaddersGrid) {
    for (const double metresPerUnit : {1.0, 0.001, 0.3048}) {
        SCOPED_TRACE(metresPerUnit);
        for (std::size_t level = 0; level < kLevels; ++level) {
            SCOPED_TRACE(kThinningLadderMetres[level]);
            const quelmar::CubeGrid grid = quelmar::spacingGrid(kThinningLadderMetres[level], metresPerUnit);
            const quelmar::CubeGrid ladder = ladderGrid(level, metresPerUnit);
            EXPECT_EQ(grid.unit, ladder.unit);
            EXPECT_EQ(grid.multiple, ladder.multiple);
        }
        for (const double spacing : {0.003, 0.999, 0.0200001}) {
            SCOPED_TRACE(spacing);
            const quelmar::CubeGrid grid = quelmar::spacingGrid(spacing, metresPerUnit);
            EXPECT_EQ(grid.unit, spacing / metresPerUnit);
            EXPECT_EQ(grid.multiple, 1u);
        }
    }
}

TEST(ThinToBudget, KeepsACloudWithinTheBudgetWholeInOneReading) {
    std::vector<Point> cloud = {makePoint(1, 2, 3, 0), makePoint(1, 2, 3, 1), makePoint(1e300, 0, 0, 2),
                                makePoint(std::numeric_limits<double>::quiet_NaN(), 0, 0, 3), makePoint(-4, 5, 6, 4)};
    std::vector<Point> expected = cloud;
    for (Point& p : expected)
        p.time = 0;
    for (const std::uint64_t budget : {std::uint64_t{5}, std::uint64_t{6}, std::numeric_limits<std::uint64_t>::max()}) {
        SCOPED_TRACE(budget);
        CloudPasses passes{cloud, {}};
        const ThinningResult result = thinToBudget(std::ref(passes), budget, 1.0);
        EXPECT_EQ(result.spacingMetres, 0.0);
        EXPECT_EQ(result.inputCount, 5u);
        EXPECT_EQ(result.keptCount, 5u);
        EXPECT_EQ(result.thinningPasses, 0u);
        EXPECT_EQ(passes.handedOut.size(), 1u);
        // NaN compares unequal to itself: compare its bits.
        const std::vector<Point> kept = toVector(result.points);
        ASSERT_EQ(kept.size(), expected.size());
        EXPECT_EQ(std::memcmp(kept.data(), expected.data(), kept.size() * sizeof(Point)), 0);
    }
    const std::vector<Point> empty;
    CloudPasses none{empty, {}};
    EXPECT_EQ(thinToBudget(std::ref(none), 0, 1.0).keptCount, 0u);
}

TEST(ThinToBudget, SettlesASurfaceInFewPassesThatEndEarly) {
    // A floor and a wall of a 40 m hall, read as a scanner would: row after row.
    std::vector<Point> cloud;
    std::mt19937_64 random(41);
    std::normal_distribution<double> noise(0, 0.001);
    std::uint32_t serial = 0;
    for (int row = 0; row < 400; ++row)
        for (int column = 0; column < 400; ++column) {
            const double a = column * 0.1 + noise(random), b = row * 0.1 + noise(random);
            cloud.push_back(makePoint(a, b, noise(random), serial++));
            cloud.push_back(makePoint(a, noise(random) + 40, b / 4, serial++));
        }
    std::vector<std::vector<Point>> perLevel;
    for (std::size_t level = 0; level < kLevels; ++level) {
        quelmar::Thinner thinner(ladderGrid(level, 1.0));
        for (const Point& p : cloud)
            thinner.add(p);
        perLevel.push_back(toVector(thinner.take()));
    }
    for (const std::uint64_t budget : {60'000u, 9'000u, 2'500u}) {
        SCOPED_TRACE(budget);
        CloudPasses passes{cloud, {}};
        const ThinningResult result = thinToBudget(std::ref(passes), budget, 1.0);
        const std::optional<Expected> expected = bruteForce(perLevel, cloud, budget);
        ASSERT_TRUE(expected);
        EXPECT_EQ(result.spacingMetres, expected->spacing);
        EXPECT_EQ(fields(toVector(result.points)), fields(expected->kept));
        // The counting pass, at most two that go over the budget and end early, the answer's own.
        ASSERT_GE(passes.handedOut.size(), 2u);
        EXPECT_LE(passes.handedOut.size(), 4u);
        EXPECT_EQ(passes.handedOut.back(), cloud.size());
        for (std::size_t i = 1; i + 1 < passes.handedOut.size(); ++i)
            EXPECT_LT(passes.handedOut[i], cloud.size());
    }
}

TEST(ThinToBudget, EstimatesFromEveryPointWhenTheFirstOnesFillTheBudget) {
    // The first 1,000 points lie 0.5 m apart along 500 m, the 3,000 after them on one spot: 0.5 m
    // cubes hold 1,001 of them, 1 m cubes 501. Estimated from every point, the likely spacing is
    // 1 m, settled in a few passes that end early and the pass at 1 m; estimated from the points
    // after the first thousand alone, every spacing would look fine, and the passes would climb
    // the ladder from 1 mm.
    std::vector<Point> cloud;
    for (std::uint32_t i = 0; i < 1000; ++i)
        cloud.push_back(makePoint(0.25 + 0.5 * i, 0.25, 0.25, i));
    for (std::uint32_t i = 0; i < 3000; ++i)
        cloud.push_back(makePoint(600.0005, 0.0005, 0.0005, 1000 + i));
    CloudPasses passes{cloud, {}};
    const ThinningResult result = thinToBudget(std::ref(passes), 1000, 1.0);
    EXPECT_EQ(result.spacingMetres, 1.0);
    EXPECT_EQ(result.keptCount, 501u);
    // Seen: the counting pass, five that end early, the one at 1 m; eleven without the first points.
    EXPECT_LE(passes.handedOut.size(), 7u) << ::testing::PrintToString(passes.handedOut);
}

TEST(ThinToBudget, FailsCleanly) {
    std::vector<Point> two = {makePoint(0, 0, 0, 0), makePoint(5000, 0, 0, 1)};
    const std::vector<Point> far = {makePoint(1, 1, 1, 0), makePoint(1e300, 0, 0, 1)};
    const double kNan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        const std::vector<Point>* cloud;
        std::uint64_t budget;
        double metresPerUnit;
        const char* error;
    };
    const Case cases[] = {
        {"budget 0", &two, 0, 1.0, "Even the coarsest thinning keeps more than 0 points"},
        {"two points 5 km apart", &two, 1, 1.0, "Even the coarsest thinning keeps more than 1 points"},
        {"1e300", &far, 1, 1.0, "Cannot thin a point at coordinate 1e+300: too far from the origin for cubes of 0.001"},
        {"no metres per unit", &two, 1, 0.0, "Invalid metres per unit 0 for thinning"},
        {"negative metres per unit", &two, 1, -1.0, "Invalid metres per unit -1 for thinning"},
        {"metres per unit nan", &two, 1, kNan, "Invalid metres per unit nan for thinning"},
        {"a unit too small for a millimetre", &two, 1, 1e-310, "Invalid metres per unit 1e-310 for thinning"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudPasses passes{*c.cloud, {}};
        EXPECT_EQ(errorOf([&] { thinToBudget(std::ref(passes), c.budget, c.metresPerUnit); }), c.error);
    }

    // A source that hands out other points on a later pass.
    std::mt19937_64 random(51);
    const std::vector<Point> cloud = uniformCloud(random, 2000, 1.0, {0, 0, 0});
    for (const int change : {-1, +1}) {
        SCOPED_TRACE(change);
        int calls = 0;
        const auto pass = [&](const PointSink& sink) {
            const std::size_t count = cloud.size() + (++calls > 1 ? change : 0);
            for (std::size_t i = 0; i < count; ++i)
                sink(cloud[i % cloud.size()]);
        };
        EXPECT_EQ(errorOf([&] { thinToBudget(pass, 500, 1.0); }), "The points changed between thinning passes");
    }
}

} // namespace
