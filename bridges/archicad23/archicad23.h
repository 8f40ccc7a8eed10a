// The Selvox Bridge add-on for Archicad 23: what other modules may use of it. The add-on itself
// is a shared module that meets its host only through host/host_api.h; the pieces here are the
// parts that are pure text and data, so that tools (a GDL renderer, tests) can share them.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace ac23 {

// One native point-cloud file of an import: its name inside the asset revision folder and the
// point in metres its coordinates are relative to.
struct NativeAsset {
    std::string fileName;
    double x = 0;
    double y = 0;
    double z = 0;
};

struct Anchor {
    double x = 0;
    double y = 0;
    double z = 0;
};

// The sections of the generated library part other than its 3D script.
inline constexpr std::string_view kGdlComment =
    "Selvox Bridge 23 object. Assets are in the linked bridge library.\n";
inline constexpr std::string_view kGdlScript2D = "PROJECT2 3, 270, 2\n";
inline constexpr std::string_view kGdlParameterScript = "VALUES \"svx_projection_depth\" RANGE (0, )\n";

// A number as GDL text: 17 significant digits, trailing zeros dropped, in the classic locale.
std::string gdlNumber(double value);

// The 3D script that draws every asset relative to the anchor and cuts the floor-plan view.
std::string gdlScript3D(std::span<const NativeAsset> assets, double scale, const Anchor& anchor);

// The chosen package path up to (not including) its last full stop.
std::filesystem::path packageBasePath(const std::filesystem::path& chosen);

// The path up to its last slash or backslash (empty when it has none).
std::filesystem::path parentFolder(const std::filesystem::path& path);

// The base a refresh of the package in packageFolder gives its new folder: the folder with one
// "-refresh" suffix. A folder that a refresh made ("NAME-refresh-GUID") gives "NAME-refresh" again,
// so a chain of refreshes keeps one suffix and the path stays as long as after the first.
std::filesystem::path refreshBasePath(const std::filesystem::path& packageFolder);

// The compact JSON text stored on a placed object to find its package again.
std::string bridgeLinkText(const std::filesystem::path& manifest, const Anchor& anchor, double scale);

} // namespace ac23
