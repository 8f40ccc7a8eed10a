// "selvox_export" in a build without project storage: the scenario names, per layer, an E57 file
// written elsewhere (by the simulator of a full build, say), and the export places a copy of it.
#include "e57_export.h"

#include <stdexcept>

namespace selvox_sim {

namespace fs = std::filesystem;

std::uint64_t exportLayerE57(const nlohmann::json& scenario, const nlohmann::json&, const nlohmann::json& layerId,
                             bool, const fs::path& path) {
    const std::string id = layerId.is_string() ? layerId.get<std::string>() : layerId.dump();
    const nlohmann::json files = scenario.value("export_files", nlohmann::json::object());
    if (!files.contains(id))
        throw std::runtime_error("this build reads no projects, and \"export_files\" names no file for " + id);
    const fs::path source = fs::path(files.at(id).get<std::string>());
    fs::copy_file(source, path, fs::copy_options::overwrite_existing);
    return fs::file_size(path);
}

} // namespace selvox_sim
