#include "thinning/detail/ladder_search.h"

#include "thinning/detail/cells.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace quelmar::thinning_detail {

namespace {

enum class Known { Open, OverBudget, Fits };

} // namespace

LadderChoice searchLadder(std::span<const std::uint64_t> multiples, std::span<const double> estimates,
                          std::uint64_t budget, const LevelPass& runPass) {
    const std::size_t levels = multiples.size();
    std::vector<Known> known(levels, Known::Open);
    // The cubes of level `coarse` are unions of those of level `fine`, so it never occupies more.
    const auto nests = [&](std::size_t fine, std::size_t coarse) { return multiples[coarse] % multiples[fine] == 0; };
    const auto settle = [&](std::size_t level, bool fits) {
        for (std::size_t other = 0; other < levels; ++other) {
            Known& k = known[other];
            if (fits && nests(level, other)) {
                if (k == Known::OverBudget)
                    throwPointsChanged();
                k = Known::Fits;
            } else if (!fits && nests(other, level)) {
                if (k == Known::Fits)
                    throwPointsChanged();
                k = Known::OverBudget;
            }
        }
    };

    std::optional<KeptPoints> held; // the points of the answer, once its pass has run
    unsigned passes = 0;
    for (;;) {
        const auto first = static_cast<std::size_t>(
            std::find_if(known.begin(), known.end(), [](Known k) { return k != Known::OverBudget; }) - known.begin());
        if (first == levels)
            throw std::runtime_error("Even the coarsest thinning keeps more than " + std::to_string(budget) +
                                     " points");
        if (known[first] == Known::Fits) {
            if (!held) {
                ++passes;
                held = runPass(first);
                if (!held)
                    throwPointsChanged();
            }
            return {first, std::move(*held), passes};
        }

        // The likely answer: the first level from there on that fits or is estimated to.
        std::size_t likely = first;
        while (likely + 1 < levels && known[likely] != Known::Fits &&
               !(known[likely] == Known::Open && estimates[likely] <= static_cast<double>(budget)))
            ++likely;
        // It is the answer only once every finer level is over the budget. A pass over the budget
        // settles every level that divides it, so the coarsest open levels cover the rest; the
        // finest of them runs first, which lets a pass that fits against the estimate be the last.
        std::vector<std::size_t> covering;
        for (std::size_t level = likely; level-- > first;)
            if (known[level] == Known::Open &&
                std::none_of(covering.begin(), covering.end(), [&](std::size_t c) { return nests(level, c); }))
                covering.push_back(level);
        const std::size_t next = covering.empty() ? likely : covering.back();

        ++passes;
        std::optional<KeptPoints> points = runPass(next);
        settle(next, points.has_value());
        const bool finerAllOver = std::all_of(known.begin(), known.begin() + static_cast<std::ptrdiff_t>(next),
                                              [](Known k) { return k == Known::OverBudget; });
        if (points && finerAllOver)
            held = std::move(points); // dropped otherwise: one pass's points at a time
    }
}

} // namespace quelmar::thinning_detail
