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

namespace quelmar {

struct BridgeOptions {
    std::filesystem::path outputDirectory;
    std::string scope = "selected";
    std::uint32_t pid = 0; // 0: the only running window
    std::filesystem::path previousManifest;
    std::filesystem::path sessionDirectory;
    std::string transferFormat = "auto";
};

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

enum class SourceUnit { Unspecified, Metre, Centimetre, Millimetre, Foot };

// The unit named by Selvox's "source_unit" text, or nothing for a text it never uses.
std::optional<SourceUnit> parseSourceUnit(std::string_view text);
double metresPerUnit(std::optional<SourceUnit> unit);

// Native GSPC v2 clouds (fillExportAppearance and validateExportAppearance are in driver.h).
// Writes the cloud's points, with the colours Selvox displays, as a GSPC v2 file relative to the
// centre of its bounding box, in metres. Returns {"anchor_m", "bytes", "count"}.
nlohmann::json nativeCloud(const Project& project, const Cloud& cloud, const nlohmann::json& exportKey,
                           double metresPerUnit, const std::filesystem::path& file);

// The transfer cache. A fingerprint source describes everything that determines a native cloud
// file; its digest names the cache entry beside the revision directories.
struct Fingerprint {
    nlohmann::json source;
    std::string digest; // 64 lowercase hexadecimal digits
};

// editState is the layer's recorded edits and chunk list as the project storage reports them, so
// that an edit which changes neither count nor bounds still changes the fingerprint.
Fingerprint computeFingerprint(const nlohmann::json& project, const nlohmann::json& layer,
                               const nlohmann::json& exportKey, double metresPerUnit,
                               const nlohmann::json& editState);

std::string sha256Hex(std::string_view bytes);

// Places a valid cached cloud at outputFile and returns its cache record, or returns nothing.
std::optional<nlohmann::json> lookupCachedCloud(const std::filesystem::path& revisionDirectory,
                                                const Fingerprint& fingerprint,
                                                const std::filesystem::path& outputFile);

// Keeps a freshly written cloud for later transfers. Never fails: the cache is an optimisation.
void storeCachedCloud(const std::filesystem::path& revisionDirectory, const std::string& digest,
                      const std::filesystem::path& outputFile, const nlohmann::json& record) noexcept;

} // namespace quelmar
