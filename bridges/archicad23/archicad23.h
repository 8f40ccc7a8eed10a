// The Selvox Bridge add-on for Archicad 23: what other modules may use of it. The add-on itself
// is a shared module that meets its host only through host/host_api.h; the pieces here are the
// parts that are pure text and data, so that tools (a GDL renderer, tests) can share them.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The compact JSON text stored on a placed object to find its package again. An object made from
// point files also keeps the shift its placement subtracted ("origin_shift_m", in metres).
std::string bridgeLinkText(const std::filesystem::path& manifest, const Anchor& anchor, double scale,
                           const std::optional<Anchor>& originShift = std::nullopt);

// ---- Point files ----

// The extensions the bridge program reads point files of, in the order the open dialog lists them.
inline constexpr std::array<std::string_view, 10> kPointFileExtensions = {
    "e57", "las", "laz", "ply", "pcd", "pts", "xyz", "txt", "csv", "asc"};

// The open dialog's pattern for them: "*.e57;*.las;...".
std::string pointFilePattern();

// Scans with real-world coordinates lie hundreds or thousands of kilometres from the project
// origin, where Archicad's drawing and editing lose precision. A cloud whose anchor lies farther
// than this (a distance in 3D) from the origin is placed after subtracting an origin shift.
inline constexpr double kFarFromOrigin = 10000;

// The shift for a cloud with this anchor (metres): whole kilometres, x and y rounded to the
// nearest one. z is shifted only when its own size is beyond kFarFromOrigin: heights above sea
// level stay, so that the stories' levels keep their meaning. Zero for a cloud near the origin.
Anchor originShiftFor(const Anchor& anchor);

// The shift a new object is placed with. A cloud near the origin is in local coordinates and gets
// none; a far one takes the shift the project already uses, so that it lines up with the clouds
// placed before it, or else its own.
Anchor chooseOriginShift(const Anchor& anchor, const std::optional<Anchor>& projectShift);

// The bridge's options of a file import as its manifest records them ("options": unit_scale,
// max_points, spacing, null where not given), as command-line arguments.
std::vector<std::string> fileImportOptions(const nlohmann::json& options);

// The options a native transfer is repeated with from its manifest: "--max-points N" when the
// manifest's "options" record a budget, none otherwise (and for a manifest from before budgets).
std::vector<std::string> transferOptions(const nlohmann::json& manifest);

// The units a point file's coordinates may be in, as the add-on names them: the metres of one.
struct FileUnit {
    std::string_view name;
    double metres;
};
inline constexpr std::array<FileUnit, 5> kFileUnits = {{{"metry", 1},
                                                        {"milimetry", 0.001},
                                                        {"centimetry", 0.01},
                                                        {"stopy", 0.3048},
                                                        {"americké stopy", 1200.0 / 3937.0}}};

// A package whose layers are so wide that the file's unit is probably not the metre it was read
// in (the bridge marks such a layer "unit_in_doubt") asks the user for the unit: the question's
// text, naming the widest such layer and its width. None when no layer is in doubt.
std::optional<std::string> unitQuestion(const nlohmann::json& manifest);

// The lines reporting an import of point files: per layer its name, kept and read points, spacing
// and colour source; the package's warnings; the files' unit when it is not the metre; the origin
// shift when there is one.
std::vector<std::string> fileImportReport(const nlohmann::json& manifest, const Anchor& originShift);

} // namespace ac23
