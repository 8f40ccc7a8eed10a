#include "thinning/detail/cells.h"

#include <charconv>
#include <stdexcept>

namespace quelmar::thinning_detail {

std::string numberText(double value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

void throwPointsChanged() {
    throw std::runtime_error("The points changed between thinning passes");
}

void throwNoCube(double x, double y, double z, double unit, double spacing) {
    for (const double coordinate : {x, y, z}) {
        if (!std::isfinite(coordinate))
            throw std::runtime_error("Cannot thin a point whose coordinate " + numberText(coordinate) +
                                     " is not a finite number");
        std::int64_t index;
        if (!stepIndex(coordinate, unit, index))
            throw std::runtime_error("Cannot thin a point at coordinate " + numberText(coordinate) +
                                     ": too far from the origin for cubes of " + numberText(spacing));
    }
    throw std::logic_error("A point without a cube has every coordinate in range");
}

} // namespace quelmar::thinning_detail
