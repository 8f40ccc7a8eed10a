// The pieces of the bridge program behind runBridge: the options, the transfer run, native
// clouds and the transfer cache. Only the driver and its tests include this.
#pragma once

#include "applink/applink.h"
#include "driver/driver.h"
#include "package/package.h"
#include "storage/storage.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelmar {

struct BridgeOptions {
    std::optional<std::uint64_t> maxPoints; // thin every native layer to at most this many points
    std::filesystem::path outputDirectory;
    std::string scope = "selected";
    std::uint32_t pid = 0; // 0: the only running window
    std::filesystem::path previousManifest;
    std::filesystem::path sessionDirectory;
    std::string transferFormat = "auto";
};

inline constexpr std::string_view kMaxPointsNeedNative = "--max-points thins native transfers only, not E57 exports";

// The time limits of a transfer and where its progress lines go. The defaults are the program's;
// tests shorten the limits.
struct TransferSettings {
    std::ostream* out = &std::cout;
    mcp::Timeouts timeouts;
    std::chrono::milliseconds exportDeadline{std::chrono::hours(12)}; // per E57 export job
    std::chrono::milliseconds jobPoll{200};
    std::chrono::milliseconds readyPoll{100};
    std::function<void()> beforeCloudWritten; // for tests: runs after a cloud's fingerprint is taken
};

// The transfer mode, after the revision directory has been created: brings the chosen layers of
// the Selvox window into it and commits the manifest.
void runTransfer(const BridgeOptions& options, const TransferSettings& settings = {});

// What thinning a layer to a spacing may hold unless --max-memory-mb says otherwise, in MiB. A
// fixed amount rather than a share of this computer's memory, so that a package refreshes alike on
// every computer it is opened on; 8 GiB is half of what a workstation for Archicad has.
inline constexpr std::uint64_t kDefaultSpacingMemoryMiB = 8192;

// The file mode: point files into a package of native clouds, one per layer of each file (each
// scan of an E57 file, the whole of any other file).
struct FileImportOptions {
    std::filesystem::path outputDirectory; // created by the caller
    std::vector<std::filesystem::path> files; // absolute
    double unitScale = 1; // metres per coordinate unit of every file but E57, which is in metres
    std::optional<std::uint64_t> maxPoints; // per layer
    std::optional<double> spacingMetres;
    std::uint64_t maxMemoryMiB = kDefaultSpacingMemoryMiB; // what thinning to a spacing may hold
};

// Writes the layers of the files as native clouds into the output directory, reusing cached
// clouds of unchanged files, and commits the manifest. Progress lines go to out.
void runFileImport(const FileImportOptions& options, std::ostream& out = std::cout);

enum class SourceUnit { Unspecified, Metre, Centimetre, Millimetre, Foot };

// The unit named by Selvox's "source_unit" text, or nothing for a text it never uses.
std::optional<SourceUnit> parseSourceUnit(std::string_view text);
double metresPerUnit(std::optional<SourceUnit> unit);

// Native GSPC v2 clouds (fillExportAppearance and validateExportAppearance are in driver.h).
// Writes the cloud's points, with the colours Selvox displays, as a GSPC v2 file relative to the
// centre of its bounding box, in metres. Returns {"anchor_m", "bytes", "count"}. With a budget,
// the cloud is first thinned to at most that many points (the anchor stays the centre of the
// cloud's box), and the record also holds "source_count" and "spacing_m". onPoints, when given,
// hears of every batch of points visited.
struct NativeCloudOptions {
    std::optional<std::uint64_t> maxPoints;
    std::function<void()> onPass; // a visit of the cloud begins
    std::function<void(std::uint64_t)> onPoints;
};
nlohmann::json nativeCloud(const Project& project, const Cloud& cloud, const nlohmann::json& exportKey,
                           double metresPerUnit, const std::filesystem::path& file,
                           const NativeCloudOptions& options = {});

// The transfer cache. A fingerprint source describes everything that determines a native cloud
// file; its digest names the cache entry beside the revision directories.

// The version of the rules that make a cloud, in every fingerprint. Raise it by one whenever what
// a cloud holds for the same source and options changes (its records, colours, anchor or the
// points kept), so that no cache serves a cloud made by an older rule. Every existing entry then
// misses once, which costs one reading and nothing else. The changes it counts since 1:
//   2. point files whose colours are all black show their intensities;
//   3. a colour layer inside the box its file declares is anchored at the box's centre;
//   4. a layer whose declared count is within the budget is kept whole, not thinned;
//   5. a declared box much larger than its points no longer anchors them;
//   6. LAS and LAZ colours stored as 0..255 are taken as the bytes.
inline constexpr int kCloudSchema = 6;
struct Fingerprint {
    nlohmann::json source;
    std::string digest; // 64 lowercase hexadecimal digits
};

// editState is the layer's recorded edits and chunk list as the project storage reports them, so
// that an edit which changes neither count nor bounds still changes the fingerprint.
// A layer thinned to a point budget has the budget in its fingerprint; one that is not has no
// such member, so its fingerprint stays what it always was.
Fingerprint computeFingerprint(const nlohmann::json& project, const nlohmann::json& layer,
                               const nlohmann::json& exportKey, double metresPerUnit,
                               const nlohmann::json& editState,
                               std::optional<std::uint64_t> maxPoints = std::nullopt);

// The fingerprint of a fingerprint source that is not a Selvox layer's (a point file's layer).
Fingerprint fingerprintOf(nlohmann::json source);

std::string sha256Hex(std::string_view bytes);

// Places a valid cached cloud at outputFile and returns its cache record, or returns nothing.
std::optional<nlohmann::json> lookupCachedCloud(const std::filesystem::path& revisionDirectory,
                                                const Fingerprint& fingerprint,
                                                const std::filesystem::path& outputFile);

// Drops the cache entries beside the revision directory that no revision links to any more, so
// that deleting packages frees their space. Only where the revision's own clouds are links that
// the volume counts; never fails.
void pruneTransferCache(const std::filesystem::path& revisionDirectory) noexcept;

// Keeps a freshly written cloud for later transfers. Never fails: the cache is an optimisation.
void storeCachedCloud(const std::filesystem::path& revisionDirectory, const std::string& digest,
                      const std::filesystem::path& outputFile, const nlohmann::json& record) noexcept;

} // namespace quelmar
