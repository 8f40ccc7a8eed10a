// The bridge counts points, and a large scan has more of them than Archicad's Int32 progress bar
// can hold. The bar only has to move in proportion, so a large total is halved until it fits,
// and done is halved with it: the bar then reaches its end exactly when the work does.
#include "archicad23_adapter/adapter.h"

#include <algorithm>
#include <limits>

namespace ac23adapter {

ProgressScale::Step ProgressScale::next(int64_t done, int64_t total) {
    // Zero and negative totals both mean "unknown": moving from one to the other is no new phase.
    const int64_t known = total > 0 ? total : 0;
    const bool newPhase = !total_ || *total_ != known;
    total_ = known;
    // An unknown total shows an empty bar rather than one that claims to be somewhere.
    if (known == 0)
        return {newPhase, 0, 0};
    int shift = 0;
    while ((known >> shift) > std::numeric_limits<int32_t>::max())
        ++shift;
    const int64_t clamped = std::clamp<int64_t>(done, 0, known);
    return {newPhase, static_cast<int32_t>(known >> shift), static_cast<int32_t>(clamped >> shift)};
}

} // namespace ac23adapter
