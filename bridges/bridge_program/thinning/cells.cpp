/*
 * Builds the runtime errors the thinning raises for a point that has no cube index and for passes
 * that saw different points. throwNoCube finds the first coordinate to blame, in x, y, z order.
 */
#include "thinning/detail/cells.h"

#include "input_limits/input_limits.h"

#include <stdexcept>

namespace quelmar::thinning_detail {

void throwPointsChanged() {
    throw std::runtime_error("The points changed between thinning passes");
}

void throwNoCube(double x, double y, double z, double unit, double spacing) {
    for (const double coordinate : {x, y, z}) {
        if (!std::isfinite(coordinate))
            throw std::runtime_error("Cannot thin a point whose coordinate " + shortestText(coordinate) +
                                     " is not a finite number");
        std::int64_t index;
        // For example, unit 0.001 and coordinate 1e16 give 1e19 steps, past 2^63 (about 9.22e18),
        // so there is no index.
        if (!stepIndex(coordinate, unit, index))
            throw std::runtime_error("Cannot thin a point at coordinate " + shortestText(coordinate) +
                                     ": too far from the origin for cubes of " + shortestText(spacing));
    }
    // Reached only if the caller passed a point whose three coordinates all have step indices.
    throw std::logic_error("A point without a cube has every coordinate in range");
}

} // namespace quelmar::thinning_detail
