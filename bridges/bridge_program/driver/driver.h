// The bridge program: its command line, the transfer run and the bridge package it commits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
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

// Runs the program for its arguments (without the program name) and returns its exit code.
// Every failure is reported here: on standard error and, where it belongs, in "error.txt".
int runBridge(std::span<const std::string_view> arguments);

// The transfer mode, after the revision directory has been created.
void runTransfer(const BridgeOptions& options);

// Commits the manifest as "bridge.svxbridge" in the directory and returns its full path.
std::filesystem::path writeManifest(const std::filesystem::path& directory, const nlohmann::json& manifest);

// The JSON value held by a file; throws "Cannot read bridge manifest" when it cannot be opened.
nlohmann::json readJsonFile(const std::filesystem::path& path);

// Throws unless an earlier manifest belongs to this bridge, version 1 and the given project.
void checkPreviousManifest(const nlohmann::json& manifest, const nlohmann::json& project);

} // namespace quelmar
