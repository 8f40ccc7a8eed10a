// Running the real add-on module in the real archicad-sim, and the packages it is given.
#pragma once

#include "test_support.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace addon_testing {

// The module under test: the one this build made, or the one SELVOX_TEST_ADDON_MODULE names (an
// installed copy, with the bridge program that was shipped beside it).
std::filesystem::path addonModule();

// Runs archicad-sim with the module on the state and the script; the simulator itself must
// succeed. Returns the state it wrote.
nlohmann::json runHost(const std::filesystem::path& work, const nlohmann::json& state, const nlohmann::json& script,
                       const std::filesystem::path& module = addonModule(),
                       const testing_support::EnvironmentChanges& environment = {});

// A GSPC v2 file of count records (or the raw size given), version as given.
void writeNativeCloud(const std::filesystem::path& file, std::uint64_t count, std::uint32_t version = 2);

// A package folder with one native cloud per anchor and its manifest; returns the manifest path.
std::filesystem::path writeNativePackage(const std::filesystem::path& folder,
                                         const std::vector<std::array<double, 3>>& anchors,
                                         std::uint64_t count = 10);

// The bridge link stored on an element of a state document.
nlohmann::json linkOf(const nlohmann::json& element);

// The parameter's value on an element or a library part.
double parameterValue(const nlohmann::json& owner, const std::string& name);

// A section's text of a library part.
std::string sectionText(const nlohmann::json& part, const std::string& code);

// The texts of the error message boxes.
std::vector<std::string> errors(const nlohmann::json& state);

// A copy of the module alone in a folder, so that a test decides what lies beside it.
std::filesystem::path moduleCopyIn(const std::filesystem::path& folder);

} // namespace addon_testing
