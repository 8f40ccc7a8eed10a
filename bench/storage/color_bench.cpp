// Cost per point of the display colours, for one batch of a chunk's size, by mode; the first
// argument is the colour mode, the second whether gamma 2.2 applies. Compare with the cost of
// decoding a point (about 50 ns on the development machines); and the tables' cost per visit.
#include "storage/detail/display_color.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

std::vector<quelmar::Point> batch() {
    std::vector<quelmar::Point> points(65536);
    std::uint32_t h = 1;
    for (quelmar::Point& p : points) {
        h = h * 1664525u + 1013904223u;
        p.z = static_cast<double>(h >> 8) / (1 << 24) * 30;
        p.color = h;
        p.intensity = static_cast<std::uint16_t>(h >> 16);
        p.classification = static_cast<std::uint8_t>(h >> 5);
    }
    return points;
}

void displayColors(benchmark::State& state) {
    quelmar::PointExportAppearance look;
    look.colorMode = static_cast<std::int32_t>(state.range(0));
    look.gamma = state.range(1) ? 2.2f : 1.0f;
    const quelmar::DisplayColors colors(quelmar::Box{0, 0, 0, 200, 150, 30}, look);
    std::vector<quelmar::Point> points = batch();
    for (auto _ : state) {
        colors.apply(points);
        benchmark::DoNotOptimize(points.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(points.size()));
}
BENCHMARK(displayColors)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1}});

// What a visit pays once for its tables, before the first point.
void displayColorTables(benchmark::State& state) {
    quelmar::PointExportAppearance look;
    look.colorMode = static_cast<std::int32_t>(state.range(0));
    look.gamma = state.range(1) ? 2.2f : 1.0f;
    for (auto _ : state) {
        const quelmar::DisplayColors colors(quelmar::Box{0, 0, 0, 200, 150, 30}, look);
        benchmark::DoNotOptimize(&colors);
    }
}
BENCHMARK(displayColorTables)->ArgsProduct({{0, 6, 8}, {0, 1}})->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
