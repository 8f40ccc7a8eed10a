// The bridge package: a revision directory with one cloud file per layer and the manifest that
// describes them. The bridge program writes it; the add-on reads it. Neither side needs the
// other's code for that.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

namespace quelmar {

inline constexpr std::string_view kManifestName = "bridge.svxbridge";
inline constexpr std::string_view kPartialManifestName = "bridge.partial";
inline constexpr std::string_view kErrorFileName = "error.txt";
inline constexpr std::string_view kPackageFormat = "selvox-archicad-bridge";

// Commits the manifest as "bridge.svxbridge" in the directory and returns its full path. The text
// goes to "bridge.partial" first and is renamed when complete, so a reader never sees half of it.
std::filesystem::path writeManifest(const std::filesystem::path& directory, const nlohmann::json& manifest);

// The JSON value held by a file; throws "Cannot read bridge manifest" when it cannot be opened.
nlohmann::json readJsonFile(const std::filesystem::path& path);

// Throws unless an earlier manifest belongs to this bridge, version 1 and the given project.
void checkPreviousManifest(const nlohmann::json& manifest, const nlohmann::json& project);

// Checks a manifest before its clouds are imported and returns its "metres_per_unit".
double validatePackage(const nlohmann::json& manifest);

} // namespace quelmar
