// Speed and memory of thinning: ten million points of a simulated scan of a furnished room (a
// scanner in the middle sweeping column by column, 1 mm of range noise), thinned at 5 mm and 20
// mm point by point (add) and all at once (addAll), and the budget thinning's passes over the
// same points held in memory. The time includes getting fresh memory for the kept points from the
// system; where page faults are slow, GLIBC_TUNABLES=glibc.malloc.hugetlb=1 lets the allocator
// ask for transparent huge pages.
#include "thinning/thinning.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace {

using quelmar::Point;

constexpr int kColumns = 5000;
constexpr int kRows = 2000; // ten million points

struct Box {
    std::array<double, 3> low;
    std::array<double, 3> high;
};

// The distance along a ray from the origin to a box's surface, entering it; infinity on a miss.
double hitBox(const std::array<double, 3>& origin, const std::array<double, 3>& ray, const Box& box) {
    double enter = 0;
    double leave = INFINITY;
    for (int axis = 0; axis < 3; ++axis) {
        const double a = (box.low[axis] - origin[axis]) / ray[axis];
        const double b = (box.high[axis] - origin[axis]) / ray[axis];
        enter = std::max(enter, std::min(a, b));
        leave = std::min(leave, std::max(a, b));
    }
    return enter > 0 && enter <= leave ? enter : INFINITY;
}

// A 6 x 5 x 3 m room seen from inside, with a table and a cupboard in it.
std::vector<Point> scanRoom() {
    const std::array<double, 3> scanner = {2.4, 2.1, 1.5};
    const Box room{{0, 0, 0}, {6, 5, 3}};
    const Box furniture[] = {{{3.5, 0.5, 0.0}, {5.0, 1.5, 0.75}}, {{0.2, 3.6, 0.0}, {1.4, 4.8, 2.1}}};
    std::mt19937_64 random(1);
    std::normal_distribution<double> noise(0, 0.001);
    std::vector<Point> cloud;
    cloud.reserve(std::size_t{kColumns} * kRows);
    for (int column = 0; column < kColumns; ++column) {
        const double azimuth = 2 * std::numbers::pi * column / kColumns;
        for (int row = 0; row < kRows; ++row) {
            const double elevation = std::numbers::pi * (-0.45 + 0.9 * row / kRows);
            const std::array<double, 3> ray = {std::cos(elevation) * std::cos(azimuth),
                                               std::cos(elevation) * std::sin(azimuth), std::sin(elevation)};
            double range = INFINITY;
            // Inside the room every ray leaves it: the far side is where it meets a wall.
            for (int axis = 0; axis < 3; ++axis) {
                const double wall = ray[axis] > 0 ? room.high[axis] : room.low[axis];
                if (ray[axis] != 0)
                    range = std::min(range, (wall - scanner[axis]) / ray[axis]);
            }
            for (const Box& box : furniture)
                range = std::min(range, hitBox(scanner, ray, box));
            range += noise(random);
            Point p;
            p.x = scanner[0] + range * ray[0];
            p.y = scanner[1] + range * ray[1];
            p.z = scanner[2] + range * ray[2];
            p.color = 0xFF000000u | static_cast<std::uint32_t>(range * 40) * 0x010101u;
            cloud.push_back(p);
        }
    }
    return cloud;
}

const std::vector<Point>& room() {
    static const std::vector<Point> cloud = scanRoom();
    return cloud;
}

// Arguments: the spacing in millimetres; 0 for add() point by point, 1 for addAll().
void thinAtSpacing(benchmark::State& state) {
    const std::vector<Point>& cloud = room();
    const double spacing = static_cast<double>(state.range(0)) / 1000;
    const bool grouped = state.range(1) != 0;
    std::uint64_t kept = 0;
    std::uint64_t peak = 0;
    for (auto _ : state) {
        quelmar::Thinner thinner(spacing);
        if (grouped) {
            thinner.addAll(cloud);
        } else {
            for (const Point& p : cloud)
                thinner.add(p);
        }
        kept = thinner.keptCount();
        peak = thinner.peakBytes();
        benchmark::DoNotOptimize(thinner.take());
    }
    const auto points = static_cast<double>(cloud.size());
    state.SetItemsProcessed(static_cast<std::int64_t>(cloud.size()) * state.iterations());
    state.counters["per_point"] =
        benchmark::Counter(points, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["kept"] = static_cast<double>(kept);
    state.counters["peak_bytes_per_kept"] = static_cast<double>(peak) / static_cast<double>(kept);
}

void thinToBudget(benchmark::State& state) {
    const std::vector<Point>& cloud = room();
    const auto budget = static_cast<std::uint64_t>(state.range(0));
    const quelmar::PointPass pass = [&](const quelmar::PointSink& sink) {
        for (const Point& p : cloud)
            sink(p);
    };
    quelmar::ThinningResult result;
    for (auto _ : state)
        result = quelmar::thinToBudget(pass, budget, 1.0);
    const auto points = static_cast<double>(cloud.size());
    state.counters["per_point"] =
        benchmark::Counter(points, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["kept"] = static_cast<double>(result.keptCount);
    state.counters["spacing_mm"] = result.spacingMetres * 1000;
    state.counters["thinning_passes"] = result.thinningPasses;
}

BENCHMARK(thinAtSpacing)->ArgsProduct({{5, 20}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(thinToBudget)->Arg(1'000'000)->Arg(3'000'000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
