// The search for the finest ladder spacing whose thinning fits a budget, apart from the points:
// it decides which spacing to try next from what the passes so far have settled and from the
// estimated counts, and runs each pass through a callback.
#pragma once

#include "thinning/thinning.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace quelmar::thinning_detail {

// A thinning pass at a ladder level with the budget as its cap: the kept points when they fit,
// nothing when the pass went over the budget.
using LevelPass = std::function<std::optional<KeptPoints>(std::size_t level)>;

struct LadderChoice {
    std::size_t level = 0;
    KeptPoints points;
    unsigned passes = 0;
};

// multiples: each level's cube side in a shared unit, finest first, so that a level whose
// multiple divides another's has at least as many cubes occupied. estimates: each level's
// estimated count of occupied cubes. Returns the first level whose pass fits, as trying every
// level from the finest would; throws a runtime error when none fits, or when a pass contradicts
// what earlier passes settled (the points changed between passes).
LadderChoice searchLadder(std::span<const std::uint64_t> multiples, std::span<const double> estimates,
                          std::uint64_t budget, const LevelPass& runPass);

} // namespace quelmar::thinning_detail
