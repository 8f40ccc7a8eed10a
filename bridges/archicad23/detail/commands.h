// The add-on's commands and the steps they share, inside the module.
#pragma once

#include "archicad23/archicad23.h"
#include "archicad23/detail/host.h"

#include <cstddef>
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
std::filesystem::path bridgeExecutablePath();
std::filesystem::path newRevisionPath(const std::filesystem::path& base);
// Runs the bridge with the arguments to its end; returns normally only when it succeeded.
void runBridge(const Host& host, const std::vector<std::string>& arguments, const std::filesystem::path& errorFile);
std::filesystem::path requestTransfer(const Host& host, const std::filesystem::path& base, std::string_view scope,
                                      const std::filesystem::path& previousManifest);

// ---- Import ----
std::vector<NativeAsset> buildNativeAssets(const Host& host, const nlohmann::json& manifest,
                                           const std::filesystem::path& packageFolder,
                                           const std::filesystem::path& assetFolder);
std::vector<std::filesystem::path> findNativeClouds(const std::filesystem::path& folder);
int createBridgeObject(const Host& host, const std::vector<NativeAsset>& assets, double scale, const Anchor& anchor,
                       const std::filesystem::path& assetFolder);

// ---- Placement and the commands on placed objects ----
void importPackage(const Host& host, const std::filesystem::path& manifest, const SvxElement* existing);
SvxElement selectedBridgeObject(const Host& host);
nlohmann::json readBridgeLink(const Host& host, const SvxElement& element);
void refreshBridgeObject(const Host& host);
void addCutSettings(const Host& host);

} // namespace ac23
