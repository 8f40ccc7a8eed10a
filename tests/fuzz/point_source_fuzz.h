// A point file of the given extension read to its end; the points it yields must be finite.
#pragma once

#include "fuzz_input.h"
#include "sources/sources.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace fuzzing {

inline void readPointFile(const std::string& name, const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path file = writeInput(name, data, size);
    quelmar::Progress progress;
    bool completed = false;
    try {
        quelmar::readPointSource(
            file,
            [](const quelmar::Point& point) {
                if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.z))
                    std::abort();
            },
            progress);
        completed = true;
    } catch (const std::exception&) {
        // A refused file is the expected outcome of most inputs. It may have handed out more points
        // than it declared before it was refused for them (a PTS count below its points).
    }
    if (completed && progress.done.load() > progress.total.load() && progress.total.load() != 0)
        std::abort();
}

} // namespace fuzzing
