#include "thinning/detail/cells.h"
#include "thinning/detail/ladder_search.h"
#include "thinning/detail/occupancy_sketch.h"
#include "thinning/thinning.h"

#include "input_limits/input_limits.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quelmar {

namespace {

constexpr double kMillimetre = 0.001;
constexpr std::size_t kGroupPoints = 256;

// Thrown from the sink to end a pass that went over the budget. It is no std::exception, so a
// reader that rewords the errors of its sink lets it through.
struct OverBudget {};

} // namespace

CubeGrid ladderGrid(std::size_t level, double metresPerUnit) {
    if (level >= kThinningLadderMetres.size())
        throw std::out_of_range("No thinning ladder level " + std::to_string(level));
    // Every level's cube side must be a finite number, the coarsest's included.
    const double unit = kMillimetre / metresPerUnit;
    if (!(std::isfinite(metresPerUnit) && metresPerUnit > 0 && unit > 0 &&
          std::isfinite(kThinningLadderMetres.back() / metresPerUnit)))
        throw std::invalid_argument("Invalid metres per unit " + shortestText(metresPerUnit) +
                                    " for thinning");
    return {unit, static_cast<std::uint64_t>(std::llround(kThinningLadderMetres[level] / kMillimetre))};
}

CubeGrid spacingGrid(double spacingMetres, double metresPerUnit) {
    const auto level = std::find(kThinningLadderMetres.begin(), kThinningLadderMetres.end(), spacingMetres);
    if (level != kThinningLadderMetres.end())
        return ladderGrid(static_cast<std::size_t>(level - kThinningLadderMetres.begin()), metresPerUnit);
    return {spacingMetres / metresPerUnit, 1};
}

ThinningResult thinToBudget(const PointPass& pass, std::uint64_t budget, double metresPerUnit) {
    std::vector<CubeGrid> grids;
    std::vector<std::uint64_t> multiples;
    for (std::size_t level = 0; level < kThinningLadderMetres.size(); ++level) {
        grids.push_back(ladderGrid(level, metresPerUnit));
        multiples.push_back(grids.back().multiple);
    }
    const double unit = grids.front().unit;
    const double inverse = thinning_detail::stepInverse(unit);

    // The counting pass: the count, the points while they fit the budget, the estimates. A sketch
    // does not depend on the order of its points, so the points kept while they fit are sketched
    // only once there are too many of them: a cloud within the budget costs no sketching at all.
    std::uint64_t count = 0;
    KeptPoints whole;
    thinning_detail::OccupancySketch sketch(multiples, static_cast<double>(budget));
    std::optional<Point> withoutCube;
    const auto sketchPoint = [&](const Point& point) {
        std::int64_t x, y, z;
        if (thinning_detail::fastStepIndex(point.x, unit, inverse, x) &&
            thinning_detail::fastStepIndex(point.y, unit, inverse, y) &&
            thinning_detail::fastStepIndex(point.z, unit, inverse, z))
            sketch.add(x, y, z);
        else if (!withoutCube)
            withoutCube = point;
    };
    pass([&](const Point& point) {
        ++count;
        if (count <= budget) {
            whole.append(point);
            return;
        }
        if (count == budget + 1) {
            whole.visit(sketchPoint);
            whole = KeptPoints();
        }
        sketchPoint(point);
    });
    if (count <= budget)
        return {std::move(whole), 0, count, count, 0};
    if (withoutCube)
        thinning_detail::throwNoCube(withoutCube->x, withoutCube->y, withoutCube->z, unit, unit);

    std::vector<double> estimates;
    for (std::size_t level = 0; level < grids.size(); ++level)
        estimates.push_back(sketch.estimate(level));

    // The points of a pass go to the thinner in groups, which it takes faster than one by one.
    std::vector<Point> group;
    group.reserve(kGroupPoints);
    const auto runPass = [&](std::size_t level) -> std::optional<KeptPoints> {
        Thinner thinner(grids[level], budget);
        std::uint64_t seen = 0;
        group.clear();
        try {
            pass([&](const Point& point) {
                if (++seen > count)
                    thinning_detail::throwPointsChanged();
                group.push_back(point);
                if (group.size() == kGroupPoints) {
                    if (!thinner.addAll(group))
                        throw OverBudget{};
                    group.clear();
                }
            });
        } catch (const OverBudget&) {
            return std::nullopt;
        }
        if (seen != count)
            thinning_detail::throwPointsChanged();
        if (!thinner.addAll(group))
            return std::nullopt;
        return thinner.take();
    };
    thinning_detail::LadderChoice choice = thinning_detail::searchLadder(multiples, estimates, budget, runPass);
    const std::uint64_t kept = choice.points.size();
    return {std::move(choice.points), kThinningLadderMetres[choice.level], count, kept, choice.passes};
}

} // namespace quelmar
