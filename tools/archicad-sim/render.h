// Pictures of the placed bridge objects of a simulated project: each object's generated library
// part is evaluated as the host would for the floor plan of a story and for the 3D model.
#pragma once

#include "gdl_render.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace archicad_sim {

// What the host knows when it draws one bridge object: its library part's scripts, its
// parameters over the part's defaults, where it stands and where its clouds are found.
struct BridgeObjectView {
    std::string element;
    gdl_render::Script script3D;
    gdl_render::Script script2D;
    gdl_render::Environment environment; // for the 3D model; the floor plan switches the view type
};

// Every element of the state document that carries a Selvox bridge link, for the given story
// (the one whose level GLOB_CSTORY_ELEV takes).
std::vector<BridgeObjectView> bridgeObjectViews(const nlohmann::json& state, int32_t story);

// Writes the floor plan of the story and the 3D view of every bridge object into the folder as
// "<guid>-plan-story-<index>.png" and "<guid>-3d.png"; returns one record a picture:
// {"element", "view" ("floor_plan" or "3d"), "story", "file", "points"}, and for a floor plan its
// "frame" {"min": [x, y], "max": [x, y]}. Plans are framed on the whole object unless a plan
// frame is given (its x and y count).
nlohmann::json renderBridgeObjects(const nlohmann::json& state, const std::filesystem::path& folder, int32_t story,
                                   gdl_render::PointStyle style = {},
                                   const std::optional<gdl_render::Extent>& planFrame = std::nullopt);

} // namespace archicad_sim
