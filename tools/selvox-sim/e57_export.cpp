#include "e57_export.h"

#include "driver/driver.h"
#include "e57out/e57out.h"
#include "platform/text.h"
#include "storage/storage.h"

#include <stdexcept>

namespace selvox_sim {

namespace {

// The colours Selvox shows: its export key's display settings; stored colours without them.
quelmar::PointExportAppearance displayAppearance(const nlohmann::json& state, bool displayColors) {
    quelmar::PointExportAppearance stored;
    stored.enabled = false;
    const nlohmann::json key = state.value("bridge_export_key", nlohmann::json());
    if (!displayColors || !key.is_object())
        return stored;
    try {
        quelmar::PointExportAppearance shown = quelmar::fillExportAppearance(key);
        quelmar::validateExportAppearance(shown);
        return shown;
    } catch (const std::exception&) {
        return stored;
    }
}

} // namespace

std::uint64_t exportLayerE57(const nlohmann::json&, const nlohmann::json& state, const nlohmann::json& layerId, bool displayColors,
                             const std::filesystem::path& path) {
    quelmar::Project project = quelmar::openProject(platform::pathFromUtf8(state.at("project").get<std::string>()));
    const std::string id = layerId.is_string() ? layerId.get<std::string>() : layerId.dump();
    for (const quelmar::Cloud& cloud : quelmar::listClouds(project)) {
        if (cloud.id != id)
            continue;
        const quelmar::PointExportAppearance appearance = displayAppearance(state, displayColors);
        quelmar::E57ScanWriter scan(path, cloud.name);
        quelmar::Progress progress;
        quelmar::visitCloudExportPoints(project, cloud, appearance, progress, [&scan](std::span<const quelmar::Point> batch) {
            for (const quelmar::Point& p : batch)
                scan.add(p.x, p.y, p.z, p.color);
        });
        scan.finish();
        return scan.count();
    }
    throw std::runtime_error("the project has no cloud " + id);
}

} // namespace selvox_sim
