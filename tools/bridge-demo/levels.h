// A project's stories read from a scan, as a surveyor sets them up from a building's survey.
#pragma once

#include <span>
#include <vector>

namespace bridge_demo {

// The levels of the stories, lowest first, from the heights of a scan's points: each floor of
// the building, or, where the scan shows no floor (a terrain, say), story 0 alone on the ground.
struct StoryLevels {
    std::vector<double> levels;
    bool onFloors = false; // false: story 0 on the ground
};
StoryLevels storyLevels(std::span<const double> heights);

} // namespace bridge_demo
