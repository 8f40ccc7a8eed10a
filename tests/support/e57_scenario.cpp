/*
 * Writes two small files whose different contents and lengths let a test tell the two exports
 * apart. It returns the state the simulator serves, with two visible layers and layer a selected,
 * plus a map from each layer id to its export file.
 */
#include "e57_scenario.h"

#include "test_support.h"

namespace testing_support {

using nlohmann::json;

json twoLayerE57Scenario(const std::filesystem::path& folder, const std::string& sourceUnit) {
    writeFile(folder / "a.e57", "E57 export of layer a");
    writeFile(folder / "b.e57", "E57 export of layer b, longer");
    const json state = {
        {"busy", false},
        {"project", "C:/projects/Site.qmp"},
        {"layers",
         {{{"id", "a"}, {"name", "Scan A"}, {"count", 10}, {"bounds", {{0, 0, 0}, {1, 1, 1}}}, {"visible", true}},
          {{"id", "b"}, {"name", "Fasáda"}, {"count", 20}, {"bounds", {{0, 0, 0}, {2, 2, 2}}}, {"visible", true}}}},
        {"selected_layer_id", "a"},
        {"source_unit", sourceUnit},
        {"bridge_export_key", {{"schema", 1}}},
        {"meta", {{"revision", 3}}}};
    return {{"state", state},
            {"export_files", {{"a", (folder / "a.e57").string()}, {"b", (folder / "b.e57").string()}}}};
}

} // namespace testing_support
