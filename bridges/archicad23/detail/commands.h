// The add-on's commands and the steps they share, inside the module.
#pragma once

#include "archicad23/archicad23.h"
#include "archicad23/detail/host.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ac23 {

// ---- Text and files ----
std::u16string utf8ToWide(std::string_view text);  // strict: "Invalid UTF-8 path"
std::string wideToUtf8(std::u16string_view text);
// For showing a message whatever its bytes: invalid sequences become U+FFFD.
std::u16string utf8ToWideLenient(std::string_view text);
std::vector<std::byte> readBridgeFile(const std::filesystem::path& path);
std::string readBridgeText(const std::filesystem::path& path);

// ---- The bridge program ----
// How far the bridge is, as its progress file tells: layer of layers, done of total points (total
// 0 while unknown) and the thinning pass.
struct BridgeProgress {
    std::uint64_t layer = 0;
    std::uint64_t layers = 0;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t pass = 0;
    bool operator==(const BridgeProgress&) const = default;
};
// The bridge writes "progress.json" beside its error file while it runs and replaces it whole;
// a missing, half-written or foreign file reads as nothing.
std::optional<BridgeProgress> readBridgeProgress(const std::filesystem::path& file);
// The line the process window shows under its bar.
std::u16string progressText(const BridgeProgress& progress);

std::filesystem::path bridgeExecutablePath();
std::filesystem::path newRevisionPath(const std::filesystem::path& base);
// What the user is told when they cancel a run of the bridge, and whether the run's revision
// folder (the error file's folder) is removed when the run is cancelled or fails, once its bridge
// has exited and when nothing was there before the run.
struct BridgeJob {
    std::string_view cancelMessage;
    bool removeRevisionOnFailure = false;
};
// A cancelled Selvox export goes on inside Selvox, which may still write into the folder.
inline constexpr BridgeJob kTransferJob{
    "Transfer cancelled. An accepted Selvox export may still finish; inspect Selvox before retrying.", false};
// The file mode is the bridge's own work: once the bridge has exited nothing writes there.
inline constexpr BridgeJob kFileImportJob{"Point file import cancelled.", true};
// Runs the bridge with the arguments to its end; returns normally only when it succeeded.
void runBridge(const Host& host, const std::vector<std::string>& arguments, const std::filesystem::path& errorFile,
               const BridgeJob& job);
std::filesystem::path requestTransfer(const Host& host, const std::filesystem::path& base, std::string_view scope,
                                      const std::filesystem::path& previousManifest,
                                      const std::vector<std::string>& options = {});
// Runs the bridge's file mode on the point files into a new revision directory beside base and
// returns the path of its manifest.
std::filesystem::path requestFileImport(const Host& host, const std::filesystem::path& base,
                                        const std::vector<std::filesystem::path>& files,
                                        const std::vector<std::string>& options);

// ---- Import ----
std::vector<NativeAsset> buildNativeAssets(const Host& host, const nlohmann::json& manifest,
                                           const std::filesystem::path& packageFolder,
                                           const std::filesystem::path& assetFolder);
std::vector<std::filesystem::path> findNativeClouds(const std::filesystem::path& folder);
int createBridgeObject(const Host& host, const std::vector<NativeAsset>& assets, double scale, const Anchor& anchor,
                       const std::filesystem::path& assetFolder);

// ---- Placement and the commands on placed objects ----
// What an import placed: the package's manifest and, for a package made from point files, the
// origin shift the object was placed with.
struct ImportedPackage {
    nlohmann::json manifest;
    std::optional<Anchor> originShift;
};
ImportedPackage importPackage(const Host& host, const std::filesystem::path& manifest, const SvxElement* existing);
SvxElement selectedBridgeObject(const Host& host);
nlohmann::json readBridgeLink(const Host& host, const SvxElement& element);
void refreshBridgeObject(const Host& host);
void addCutSettings(const Host& host);

// ---- Point files ----
// Menu 7 after its open dialog: the package beside the file (or where the user puts it when that
// folder cannot be written), then the import, with a report of what the bridge read.
void insertPointFile(const Host& host, const std::filesystem::path& file);
// Whether the manifest describes a package the bridge made from point files.
bool isFilePackage(const nlohmann::json& manifest);
// The manifest path of a new revision of a file package: the same files and options again, into a
// revision directory beside base.
std::filesystem::path refreshFilePackage(const Host& host, const nlohmann::json& manifest,
                                         const std::filesystem::path& base);
// The project's origin shift as stored in the project: the shift far clouds are placed with and
// the objects the add-on placed or refreshed with it, by GUID. Nothing when the project has none,
// the user reset it, or the host keeps no data for the add-on.
struct ProjectShiftRecord {
    std::optional<Anchor> shift;
    std::vector<std::string> objects;
    bool unreadable = false; // something is stored that is not such a record
};
ProjectShiftRecord readProjectShiftRecord(const Host& host);
// The shift a new far cloud lines up with; an unreadable stored value counts as none, with a
// report line.
std::optional<Anchor> projectOriginShift(const Host& host);
// Stores the shift as the project's, with the object among those placed with it.
SvxError recordProjectShiftUse(const Host& host, const Anchor& shift, const SvxGuid& object) noexcept;
// The shift a linked object was placed with; none for an object placed without one.
std::optional<Anchor> linkedOriginShift(const nlohmann::json& link);
// The About box's lines on the project's shift: none when it has none.
std::vector<std::string> originShiftAboutLines(const Host& host);
// Forgets the project's shift, in one undoable step, when no object the add-on placed with it is
// still in the project with it; otherwise says how many are.
void resetProjectOriginShift(const Host& host);
// For showing what the bridge read; the menu handler's message box.
void showMessage(const Host& host, std::u16string_view title, const std::u16string& text, int32_t icon);
std::filesystem::path choosePackagePath(const Host& host, bool save);

} // namespace ac23
