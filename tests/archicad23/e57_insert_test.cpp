// The add-on of a build without project storage (the Windows build made here) run by archicad-sim:
// the insert command starts the real bridge program, which makes an E57 transfer of two layers
// from selvox-sim; a cancel ends the bridge before it writes its manifest.
#include "addon_harness.h"

#include "selvox_sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

namespace fs = std::filesystem;
using addon_testing::errors;
using nlohmann::json;
using testing_support::readFile;
using testing_support::writeFile;

class E57Insert : public ::testing::Test {
protected:
    // Selvox serves two visible layers of a project this build cannot open; its exports are copies
    // of the files the scenario names. A millimetre project, so that the add-on has the bridge
    // scale each E57 file to metres before the import.
    void startSelvox(const json& jobs) {
        writeFile(dir / "a.e57", "E57 export of layer a");
        writeFile(dir / "b.e57", "E57 export of layer b, longer");
        const json state = {
            {"busy", false},
            {"project", "C:/projects/Site.qmp"},
            {"layers",
             {{{"id", "a"}, {"name", "Scan A"}, {"count", 10}, {"bounds", {{0, 0, 0}, {1, 1, 1}}}, {"visible", true}},
              {{"id", "b"}, {"name", "Fasáda"}, {"count", 20}, {"bounds", {{0, 0, 0}, {2, 2, 2}}}, {"visible", true}}}},
            {"selected_layer_id", "a"},
            {"source_unit", "mm"},
            {"bridge_export_key", {{"schema", 1}}},
            {"meta", {{"revision", 3}}}};
        writeFile(dir / "scenario.json",
                  json{{"state", state},
                       {"jobs", jobs},
                       {"export_files", {{"a", (dir / "a.e57").string()}, {"b", (dir / "b.e57").string()}}}}
                      .dump());
        sim = std::make_unique<selvox_sim::Process>(
            selvox_sim::Options{SELVOX_SIM, dir / "Selvox" / "mcp", dir / "scenario.json", {}, {}});
    }

    json insertVisible(json steps = json::array()) {
        fs::create_directories(dir / "packages");
        steps.push_back({{"dialog", (dir / "packages" / "site.svxbridge").string()}});
        steps.push_back({{"menu", 2}});
        return addon_testing::runHost(dir.path(), json::object(), steps, ADDON_MODULE,
                                      {{"LOCALAPPDATA", dir.path().string()}, {"SELVOX_BRIDGE_TRANSFER", "e57"}});
    }

    // The one revision folder the command made.
    fs::path revision() const {
        std::vector<fs::path> folders;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir / "packages"))
            folders.push_back(entry.path());
        EXPECT_EQ(folders.size(), 1u);
        return folders.empty() ? fs::path() : folders.front();
    }

    testing_support::TempDir dir;
    std::unique_ptr<selvox_sim::Process> sim;
};

// Without an XML parser the bridge cannot read the E57 files back to scale them, so the command
// ends there; everything up to that point is the real path.
TEST_F(E57Insert, TheBridgeTransfersBothLayersAndTheCommandStopsWhereE57FilesAreRead) {
    startSelvox(json::object());
    const json state = insertVisible();
    const fs::path folder = revision();
    EXPECT_TRUE(folder.filename().string().starts_with("site-")) << folder;
    const json manifest = json::parse(readFile(folder / "bridge.svxbridge"));
    EXPECT_EQ(manifest.at("transfer_format"), "e57");
    EXPECT_EQ(manifest.at("metres_per_unit"), 0.001);
    EXPECT_EQ(manifest.at("pid"), sim->pid());
    ASSERT_EQ(manifest.at("layers").size(), 2u);
    EXPECT_EQ(manifest["layers"][1].at("name"), "Fasáda");
    EXPECT_EQ(readFile(folder / "cloud-1.e57"), "E57 export of layer a");
    EXPECT_EQ(readFile(folder / "cloud-2.e57"), "E57 export of layer b, longer");
    EXPECT_FALSE(fs::exists(folder / "error.txt"));

    // The second run of the bridge, the scaling, failed with its own E57 message from its error file.
    const std::vector<std::string> shown = errors(state);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].starts_with("E57: ")) << shown[0];
    EXPECT_EQ(state.at("elements"), json::array());
    EXPECT_EQ(state.at("process_windows").size(), 2u) << state.at("process_windows").dump();
}

TEST_F(E57Insert, ACancelEndsTheBridgeBeforeItWritesItsManifest) {
    // Layer a's export runs for 20 polls of the bridge, about four seconds.
    json running = json::array();
    for (int i = 0; i < 20; ++i)
        running.push_back("running");
    running.push_back("complete");
    startSelvox({{"a", running}});
    const json state = insertVisible(json::array({{{"cancel_process_after_ms", 1000}}}));
    EXPECT_EQ(errors(state), std::vector<std::string>{"Transfer cancelled. An accepted Selvox export may still finish; "
                                                      "inspect Selvox before retrying."});
    EXPECT_EQ(state.at("process_windows"),
              json::array({{{"title", "Selvox: přenos mračna do Archicadu"}, {"cancelled", true}}}));
    EXPECT_EQ(state.at("elements"), json::array());
    const fs::path folder = revision();
    EXPECT_TRUE(fs::is_directory(folder)) << "the add-on deletes nothing";
    // A bridge still running would finish layer a's export and write both layers and the manifest
    // within this wait.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    EXPECT_FALSE(fs::exists(folder / "bridge.svxbridge"));
    EXPECT_FALSE(fs::exists(folder / "cloud-2.e57"));
}

} // namespace
