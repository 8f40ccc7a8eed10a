/*
 * Exports one cloud of a project on disk to an E57 file, with colours chosen from the state's
 * export key. exportLayerE57 opens the project named by the state's "project" string, finds the
 * cloud whose id equals the layer id and streams that cloud's export points, batch by batch, into
 * an E57ScanWriter. displayAppearance picks the colours: the stored ones, unless display colours
 * are asked for and keySettings accepts every setting of the key. A key with any setting out of
 * range falls back to the stored colours rather than failing the export.
 */
#include "e57_export.h"

#include "e57out/e57out.h"
#include "platform/text.h"
#include "storage/storage.h"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

namespace selvox_sim {

namespace {

using nlohmann::json;

// A setting of the export key as Selvox keeps it: a number within a float's range.
std::optional<float> floatSetting(const json& value) {
    if (!value.is_number())
        return std::nullopt;
    const double number = value.get<double>();
    // NaN, infinities and magnitudes beyond a float's largest value give nothing, so the cast
    // below cannot overflow; 1e39, for example, is rejected.
    if (!std::isfinite(number) || std::abs(number) > std::numeric_limits<float>::max())
        return std::nullopt;
    return static_cast<float>(number);
}

std::optional<quelmar::Box> boxSetting(const json& bounds) {
    std::array<double, 6> v{};
    // Indices 0..2 read "min" and 3..5 read "max", each at component i % 3; i = 4, for example,
    // reads max[1]. at throws when either corner key is missing, so the caller checks both first.
    for (std::size_t i = 0; i < v.size(); ++i) {
        const json& corner = bounds.at(i < 3 ? "min" : "max");
        if (!corner.is_array() || corner.size() != 3 || !corner.at(i % 3).is_number())
            return std::nullopt;
        v[i] = corner.at(i % 3).get<double>();
        if (!std::isfinite(v[i]))
            return std::nullopt;
    }
    // A corner whose max lies below its min on any axis rejects the box; equal values, a flat box,
    // pass.
    if (v[3] < v[0] || v[4] < v[1] || v[5] < v[2])
        return std::nullopt;
    return quelmar::Box{v[0], v[1], v[2], v[3], v[4], v[5]};
}

// The display settings of the export key, or nothing when the key holds settings no display of
// Selvox can have. This is the simulator's own reading of the key, so that the bridge's reading
// is checked against it rather than against itself.
std::optional<quelmar::PointExportAppearance> keySettings(const json& key) {
    quelmar::PointExportAppearance shown;
    const std::optional<float> mode = floatSetting(key.value("color", json()));
    const std::optional<float> brightness = floatSetting(key.value("brightness", json()));
    const std::optional<float> contrast = floatSetting(key.value("contrast", json()));
    const std::optional<float> gamma = floatSetting(key.value("gamma", json()));
    const json invert = key.value("invert", json());
    const json uniform = key.value("uniform", json());
    // The open range (-1, 10) truncates toward zero to a colour mode of 0..9: 9.7 gives 9 and -0.5
    // gives 0.
    if (!mode || !(*mode > -1 && *mode < 10) || !brightness || *brightness < 0 || !contrast || *contrast < 0 ||
        !gamma || !(*gamma > 0) || !invert.is_boolean() || !uniform.is_array() || uniform.size() < 4)
        return std::nullopt;
    shown.colorMode = static_cast<std::int32_t>(*mode);
    shown.brightness = *brightness;
    shown.contrast = *contrast;
    shown.gamma = *gamma;
    shown.invert = invert.get<bool>();
    // Only the first shown.uniform.size() entries are read and any further ones are ignored; each
    // must lie in 0..1.
    for (std::size_t i = 0; i < shown.uniform.size(); ++i) {
        const std::optional<float> component = floatSetting(uniform.at(i));
        if (!component || *component < 0 || *component > 1)
            return std::nullopt;
        shown.uniform[i] = *component;
    }
    const json bounds = key.value("bounds", json());
    // Absent or null bounds leave referenceBox at its default, but bounds that are present and
    // malformed reject the whole key.
    if (!bounds.is_null()) {
        if (!bounds.is_object() || !bounds.contains("min") || !bounds.contains("max"))
            return std::nullopt;
        shown.referenceBox = boxSetting(bounds);
        if (!shown.referenceBox)
            return std::nullopt;
    }
    return shown;
}

// The colours Selvox shows: its export key's display settings; stored colours without them.
quelmar::PointExportAppearance displayAppearance(const json& state, bool displayColors) {
    quelmar::PointExportAppearance stored;
    stored.enabled = false;
    const json key = state.value("bridge_export_key", json());
    if (!displayColors || !key.is_object())
        return stored;
    return keySettings(key).value_or(stored);
}

} // namespace

std::uint64_t exportLayerE57(const nlohmann::json&, const nlohmann::json& state, const nlohmann::json& layerId, bool displayColors,
                             const std::filesystem::path& path) {
    quelmar::Project project = quelmar::openProject(platform::pathFromUtf8(state.at("project").get<std::string>()));
    // A non-string id is matched in its dumped form, so the number 7 is matched as "7".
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
    // Reached only when no cloud of the project has the id.
    throw std::runtime_error("the project has no cloud " + id);
}

} // namespace selvox_sim
