// The selvox-sim scenario of an E57 transfer that needs no project storage: Selvox serves two
// visible layers of a project this build cannot open, and its exports are copies of small files.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace testing_support {

// Writes the exports into the folder, a.e57 ("E57 export of layer a") and b.e57 ("E57 export of
// layer b, longer"), and returns the scenario: layers "Scan A" and "Fasáda", layer a selected, the
// project in the given unit, and the export file of each layer. A test adds what its case needs
// (jobs, for one) before it writes the scenario where the simulator reads it.
nlohmann::json twoLayerE57Scenario(const std::filesystem::path& folder, const std::string& sourceUnit);

} // namespace testing_support
