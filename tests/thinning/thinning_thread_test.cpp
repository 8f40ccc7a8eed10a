// The thinner on a thread of its own against a Thinner given the same batches.
#include "reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <stdexcept>

namespace {

using namespace thinning_test;
using quelmar::KeptPoints;
using quelmar::Thinner;
using quelmar::ThinningThread;

// Hands the cloud over in batches of the size; returns whether every batch was taken.
bool handOver(ThinningThread& thinner, const std::vector<Point>& cloud, std::size_t batch) {
    // Each batch is handed over even after one is refused. The call sits before && taken, so
    // short-circuiting never skips it.
    bool taken = true;
    for (std::size_t at = 0; at < cloud.size(); at += batch)
        taken = thinner.addAll(std::span(cloud).subspan(at, std::min(batch, cloud.size() - at))) && taken;
    return taken;
}

TEST(ThinningThread, KeepsTheBytesAThinnerKeeps) {
    std::mt19937_64 random(11);
    const std::vector<Point> cloud = clusteredCloud(random, 60'000, 0.2);
    for (const CubeGrid grid : {CubeGrid{0.01, 1}, CubeGrid{0.001, 20}}) {
        Thinner alone(grid);
        alone.addAll(cloud);
        const std::vector<Point> expected = toVector(alone.take());
        ASSERT_GT(expected.size(), 1000u);
        // From one point per batch up to the whole cloud at once, the kept bytes must match those
        // of a Thinner given the cloud in one call.
        for (const std::size_t batch : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, cloud.size()}) {
            SCOPED_TRACE(batch);
            ThinningThread thinner(grid);
            EXPECT_TRUE(handOver(thinner, cloud, batch));
            // finish() must report success before take() hands out the points.
            EXPECT_TRUE(thinner.finish());
            const std::vector<Point> kept = toVector(thinner.take());
            ASSERT_EQ(kept.size(), expected.size());
            EXPECT_EQ(std::memcmp(kept.data(), expected.data(), kept.size() * sizeof(Point)), 0);
        }
    }
}

TEST(ThinningThread, TellsOfGoingOverItsCapAtTheLatestByFinish) {
    std::mt19937_64 random(5);
    const std::vector<Point> cloud = uniformCloud(random, 5'000, 1.0, {0, 0, 0});
    const CubeGrid grid{0.1, 1};
    const std::vector<Point> expected = referenceThin(cloud, grid);
    const std::uint64_t cubes = expected.size();
    for (const std::uint64_t cap : {std::uint64_t{0}, std::uint64_t{37}, cubes - 1, cubes, Thinner::kNoCap}) {
        for (const std::size_t batch : {std::size_t{100}, cloud.size()}) {
            SCOPED_TRACE(testing::Message() << "cap " << cap << ", batch " << batch);
            ThinningThread thinner(grid, cap);
            handOver(thinner, cloud, batch);
            // With batches of 100, an addAll may still return true after the cap is passed,
            // because the refusal may only show at finish().
            EXPECT_EQ(thinner.finish(), cap >= cubes);
            if (cap < cubes) {
                // Once finish() has reported the cap as passed, later batches are refused and
                // take() throws std::logic_error.
                EXPECT_FALSE(thinner.addAll(std::span(cloud).first(1)));
                EXPECT_THROW(thinner.take(), std::logic_error);
            } else {
                EXPECT_EQ(fields(toVector(thinner.take())), fields(expected));
            }
        }
    }
}

TEST(ThinningThread, PassesOnThePointWithoutACube) {
    std::mt19937_64 random(7);
    std::vector<Point> cloud = uniformCloud(random, 300, 1.0, {0, 0, 0});
    cloud[150].z = std::numeric_limits<double>::infinity();
    const std::string message = "Cannot thin a point whose coordinate inf is not a finite number";
    // Learnt from the next batch handed over, or else from finish().
    ThinningThread next(CubeGrid{0.1, 1});
    // Point 150 lies in this first batch, yet the call returns true; the error comes from the next
    // addAll and again from finish().
    EXPECT_TRUE(next.addAll(std::span(cloud).first(200)));
    EXPECT_EQ(errorOf([&] { next.addAll(std::span(cloud).subspan(200)); }), message);
    EXPECT_EQ(errorOf([&] { next.finish(); }), message);
    ThinningThread last(CubeGrid{0.1, 1});
    EXPECT_TRUE(last.addAll(std::span(cloud).first(100)));
    // Here no further batch follows, so both calls return true and take() is the one that throws.
    EXPECT_TRUE(last.addAll(std::span(cloud).subspan(100)));
    EXPECT_EQ(errorOf([&] { last.take(); }), message);
    // One left with a batch in hand ends without waiting to be asked.
    ThinningThread abandoned(CubeGrid{0.001, 1});
    // A thread destroyed with a batch still in hand must not block the test.
    EXPECT_TRUE(abandoned.addAll(cloud));
}

} // namespace
