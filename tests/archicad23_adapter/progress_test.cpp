// Archicad's process window counts in Int32; the bridge's totals do not fit it. Sequences of
// reports and what the window is told for each.
#include "archicad23_adapter/adapter.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace ac23adapter;

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// One call to ProgressScale::next: done and total go in, and newPhase, maximum and value are the
// step it must return.
struct Report {
    int64_t done;
    int64_t total;
    bool newPhase;
    int32_t maximum;
    int32_t value;
};

// One scale serves the whole list, so each report is judged against the previous one; each call
// starts a fresh scale, whose first report opens a phase.
void expectSteps(std::initializer_list<Report> reports) {
    ProgressScale scale;
    int n = 0;
    for (const Report& r : reports) {
        SCOPED_TRACE(::testing::Message() << "report " << n++ << ": " << r.done << " of " << r.total);
        const ProgressScale::Step step = scale.next(r.done, r.total);
        EXPECT_EQ(step.newPhase, r.newPhase);
        EXPECT_EQ(step.maximum, r.maximum);
        EXPECT_EQ(step.value, r.value);
    }
}

TEST(Progress, ANewPhaseStartsExactlyWhenTheTotalChanges) {
    expectSteps({
        {0, 100, true, 100, 0},
        {50, 100, false, 100, 50},
        {100, 100, false, 100, 100},
        {10, 200, true, 200, 10},
        {20, 200, false, 200, 20},
        {5, 100, true, 100, 5},
    });
}

// {9, -1} after {7, 0} opens no phase, so zero and negative totals count as one unknown total; {6,
// -5} after a total of 10 does open one.
TEST(Progress, AnUnknownTotalShowsAnEmptyBar) {
    expectSteps({
        {0, 0, true, 0, 0}, // the first report always opens a phase
        {7, 0, false, 0, 0},
        {9, -1, false, 0, 0}, // negative is as unknown as zero
        {5, 10, true, 10, 5},
        {6, -5, true, 0, 0},
    });
}

TEST(Progress, DoneIsClampedToTheBar) {
    expectSteps({
        {150, 100, true, 100, 100},
        {-7, 100, false, 100, 0},
        {std::numeric_limits<int64_t>::min(), 100, false, 100, 0},
        {kInt64Max, 100, false, 100, 100},
    });
}

// A share of 256 is not enough: 10^12 / 256 = 3,906,250,000 exceeds Int32. Done is divided by the
// same 512 and rounded down, so 10^12 - 1 shows as 1,953,124,999.
TEST(Progress, LargeTotalsAreScaledToFit) {
    constexpr int64_t kTrillion = 1'000'000'000'000;
    // 10^12 / 512 is the first power-of-two share that fits Int32.
    constexpr int32_t kTrillionBar = 1'953'125'000;
    expectSteps({
        {0, kTrillion, true, kTrillionBar, 0},
        {kTrillion / 2, kTrillion, false, kTrillionBar, kTrillionBar / 2},
        {kTrillion - 1, kTrillion, false, kTrillionBar, kTrillionBar - 1},
        {kTrillion, kTrillion, false, kTrillionBar, kTrillionBar},
        {2 * kTrillion, kTrillion, false, kTrillionBar, kTrillionBar},
        {-1, kTrillion, false, kTrillionBar, 0},
    });
    // 2^31 is halved to 2^30, and a done of 1 rounds down to 0; INT64_MAX takes a share of 2^32,
    // giving Int32Max as the bar and 2^30 - 1 for half of it.
    expectSteps({
        {kInt32Max, kInt32Max, true, static_cast<int32_t>(kInt32Max), static_cast<int32_t>(kInt32Max)},
        {1, kInt32Max + 1, true, 1 << 30, 0},
        {kInt32Max + 1, kInt32Max + 1, false, 1 << 30, 1 << 30},
        {kInt64Max / 2, kInt64Max, true, static_cast<int32_t>(kInt32Max), (1 << 30) - 1},
        {kInt64Max, kInt64Max, false, static_cast<int32_t>(kInt32Max), static_cast<int32_t>(kInt32Max)},
    });
}

} // namespace
