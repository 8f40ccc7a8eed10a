// What "selvox_export" writes: the layer's cloud, read from the project on disk with its recorded
// edits, as an E57 file in the project's unit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

namespace selvox_sim {

// Writes the cloud of the state's project whose id is the layer id to path, with the displayed
// colours of the state's export key when asked (the stored colours when the key has none) and
// returns the number of points written. Throws when the project, the cloud or the file fails.
std::uint64_t exportLayerE57(const nlohmann::json& state, const nlohmann::json& layerId, bool displayColors,
                             const std::filesystem::path& path);

} // namespace selvox_sim
