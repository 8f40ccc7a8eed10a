// The bridge package: a revision directory with one cloud file per layer and the manifest that
// describes them. The bridge program writes it; the add-on reads it. Neither side needs the
// other's code for that.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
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

// The most layers a package may hold: the add-on refuses a package of more, and the file mode
// refuses to make one.
inline constexpr std::size_t kMaxPackageLayers = 1024;

// Checks a manifest before its clouds are imported and returns its "metres_per_unit".
double validatePackage(const nlohmann::json& manifest);

// While the bridge program writes native clouds it keeps "progress.json" in the revision
// directory for the add-on, which polls it to move its progress bar. The file is replaced whole
// (written as "progress.partial" and renamed), so a reader sees one report or the next, never half.
inline constexpr std::string_view kProgressFileName = "progress.json";
inline constexpr std::string_view kPartialProgressName = "progress.partial";
// A progress document is a handful of numbers; anything larger is not one.
inline constexpr std::size_t kMaxProgressBytes = 4096;

// How far a run has come. In the file each member is a number under its name in the comment.
struct ProgressReport {
    std::uint64_t layer = 0;      // "layer": the layer being read, from 1
    std::uint64_t layers = 0;     // "layers": all layers of the run
    std::uint64_t layerDone = 0;  // "layer_done": that layer's points read in the current pass
    std::uint64_t layerTotal = 0; // "layer_total": that layer's declared count, 0 when unknown
    std::uint64_t done = 0;       // "done": the finished layers' declared or read counts plus layer_done
    std::uint64_t total = 0;      // "total": the declared counts of all layers, 0 when any is unknown
    std::uint64_t pass = 0;       // "pass": the reading pass of the layer, from 1
    bool operator==(const ProgressReport&) const = default;
};

// The report as the file holds it: one line of JSON, its members in the order of their names.
std::string progressDocument(const ProgressReport& report);

// Replaces the directory's progress file by the report; false when it cannot be written, which
// is no failure of the run.
bool writeProgressFile(const std::filesystem::path& directory, const ProgressReport& report);

// Removes the directory's progress file and a partial one; nothing else.
void removeProgressFiles(const std::filesystem::path& directory) noexcept;

// The report a progress document holds, or nothing when the text is not one: not JSON, not an
// object, larger than kMaxProgressBytes, or without "layer", "layers", "done", "total" and
// "pass". A count that is negative reads as 0, a fraction is truncated; "layer_done" and
// "layer_total", which a bar does without, read as 0 when absent.
std::optional<ProgressReport> parseProgressDocument(std::string_view text);

// The report in a progress file; nothing when the file is missing, cannot be read at the moment,
// is not a regular file or holds no progress document.
std::optional<ProgressReport> readProgressFile(const std::filesystem::path& file);

} // namespace quelmar
