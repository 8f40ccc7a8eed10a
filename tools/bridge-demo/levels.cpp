// Floors are level surfaces that a scan samples densely, so they stand out of the points' heights
// as sharp peaks. Not every such surface is a floor: a slab shows twice, as the ceiling of the
// room below and, a slab's thickness higher, as the floor on top; the roof space shows only its
// ceiling. A floor is therefore a level surface with no other one just above it (it is not a
// slab's underside) and with a ceiling at a room's height above it.
#include "levels.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace bridge_demo {

namespace {

constexpr double kBin = 0.02;             // finer than any slab, coarser than a scanner's noise
constexpr int kPeakWidth = 1;             // bins each side counted with a peak's own
constexpr int kNeighbourhood = 50;        // bins each side whose median is the background
constexpr int kPeakApart = 5;             // a peak is the highest within this many bins
constexpr double kPeakOverBackground = 4; // how much denser than around it a surface is
constexpr double kPeakShare = 0.002;      // and how much of the scan it holds above the background,
constexpr double kLeastPeak = 200;        // enough points that chance does not make one
constexpr double kSlab = 0.6;             // thickest slab: a surface this close below another is its underside
constexpr double kLowestCeiling = 2.1;    // a room's clear height, from
constexpr double kHighestCeiling = 3.6;   // to
constexpr double kGroundShare = 0.02;     // the share of points below the ground where no floor shows
constexpr std::size_t kMostBins = 4'000'000;

std::vector<double> levelSurfaces(std::span<const double> heights, double lowest, std::size_t bins) {
    std::vector<double> counts(bins + 2 * kPeakWidth, 0);
    for (const double z : heights)
        counts[kPeakWidth + static_cast<std::size_t>((z - lowest) / kBin)] += 1;
    std::vector<double> band(bins, 0);
    for (std::size_t b = 0; b < bins; ++b)
        for (int d = 0; d <= 2 * kPeakWidth; ++d)
            band[b] += counts[b + d];

    std::vector<double> surfaces;
    std::vector<double> around;
    for (std::size_t b = 0; b < bins; ++b) {
        const std::size_t from = b >= kNeighbourhood ? b - kNeighbourhood : 0;
        const std::size_t to = std::min(bins, b + kNeighbourhood + 1);
        const std::size_t peakFrom = b >= kPeakApart ? b - kPeakApart : 0;
        const std::size_t peakTo = std::min(bins, b + kPeakApart + 1);
        if (band[b] <= 0 || *std::max_element(band.begin() + peakFrom, band.begin() + peakTo) > band[b] ||
            std::find(band.begin() + peakFrom, band.begin() + b, band[b]) != band.begin() + b)
            continue;
        around.assign(band.begin() + from, band.begin() + to);
        std::nth_element(around.begin(), around.begin() + around.size() / 2, around.end());
        const double background = around[around.size() / 2];
        if (band[b] >= kPeakOverBackground * background &&
            band[b] - background >= std::max(kLeastPeak, kPeakShare * static_cast<double>(heights.size())))
            surfaces.push_back(lowest + (static_cast<double>(b) + 0.5) * kBin);
    }
    return surfaces;
}

} // namespace

StoryLevels storyLevels(std::span<const double> heights) {
    if (heights.empty())
        throw std::invalid_argument("A scan without points has no levels");
    const auto [low, high] = std::minmax_element(heights.begin(), heights.end());
    const auto bins = static_cast<std::size_t>((*high - *low) / kBin) + 1;

    std::vector<double> floors;
    if (bins <= kMostBins) {
        const std::vector<double> surfaces = levelSurfaces(heights, *low, bins);
        const auto anyWithin = [&](double from, double to) {
            return std::any_of(surfaces.begin(), surfaces.end(), [&](double s) { return s > from && s <= to; });
        };
        for (const double s : surfaces)
            if (!anyWithin(s, s + kSlab) && anyWithin(s + kLowestCeiling, s + kHighestCeiling) &&
                (floors.empty() || s - floors.back() >= kLowestCeiling))
                floors.push_back(s);
    }
    if (!floors.empty()) {
        // A floor's level is where its points lie on average, finer than the histogram's bins.
        for (double& level : floors) {
            double sum = 0;
            std::size_t count = 0;
            for (const double z : heights)
                if (std::abs(z - level) <= 1.5 * kBin) {
                    sum += z;
                    ++count;
                }
            level = sum / static_cast<double>(count);
        }
        return {floors, true};
    }
    std::vector<double> sorted(heights.begin(), heights.end());
    const auto ground = sorted.begin() + static_cast<std::ptrdiff_t>(kGroundShare * static_cast<double>(sorted.size() - 1));
    std::nth_element(sorted.begin(), ground, sorted.end());
    return {{*ground}, false};
}

} // namespace bridge_demo
