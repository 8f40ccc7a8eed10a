// The add-on run by archicad-sim: the insert command starts the real bridge program, which makes
// an E57 transfer of two layers from selvox-sim; a cancel ends the bridge before it writes its
// manifest. In a build without project storage (the Windows build made here) the simulator copies
// its exports, and the whole command runs up to where the E57 files are read.
#include "addon_harness.h"
#include "bridge_watch.h"
#include "e57_scenario.h"

#include "selvox_sim.h"

#include <gtest/gtest.h>

#include <fstream>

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
        // The simulator and the bridge meet in a pipe folder of this test (POSIX; Windows has its own).
        fs::create_directories(dir / "pipes");
        testing_support::setEnvironment("SELVOX_PIPE_DIR", (dir / "pipes").string());
        json scenario = testing_support::twoLayerE57Scenario(dir.path(), "mm");
        scenario["jobs"] = jobs;
        writeFile(dir / "scenario.json", scenario.dump());
        sim = std::make_unique<selvox_sim::Process>(
            selvox_sim::Options{SELVOX_SIM, dir / "Selvox" / "mcp", dir / "scenario.json", dir / "requests.log", {}});
    }

    // The pid of the process that called the tool first, once the simulator has logged the call.
    std::optional<std::uint32_t> callerOf(const std::string& tool) const {
        std::ifstream in(dir / "requests.log");
        for (std::string line; std::getline(in, line) && !in.eof();) {
            const json request = json::parse(line, nullptr, false);
            if (!request.is_discarded() && request.value("tool", "") == tool && request.at("client_pid").is_number())
                return request["client_pid"].get<std::uint32_t>();
        }
        return std::nullopt;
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

#if SELVOX_SIM_COPIES_EXPORTS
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
#endif

// The cancel comes while the bridge waits for layer a's export, once another process watches the
// bridge: that process sees how the bridge ended, and when the command returns the bridge is gone,
// so it can no longer write the second layer or the manifest.
TEST_F(E57Insert, ACancelEndsTheBridgeBeforeItWritesItsManifest) {
    // Layer a's export runs for 100 polls of the bridge, about twenty seconds, unless the bridge
    // is ended first.
    json running = json::array();
    for (int i = 0; i < 100; ++i)
        running.push_back("running");
    running.push_back("complete");
    startSelvox({{"a", running}});
    addon_testing::BridgeWatch watch(dir.path(), [this] { return callerOf("selvox_job"); });
    const json state = insertVisible(json::array({{{"cancel_process_when_exists", watch.cancelFile()}}}));
    const std::uint32_t bridge = watch.bridgePid();
    ASSERT_NE(bridge, 0u) << "the bridge never asked for its export's job";
    EXPECT_FALSE(platform::processIsRunning(bridge)) << "the bridge still runs after the command";
    EXPECT_EQ(errors(state), std::vector<std::string>{"Transfer cancelled. An accepted Selvox export may still finish; "
                                                      "inspect Selvox before retrying."});
    EXPECT_EQ(state.at("process_windows"),
              json::array({{{"title", "Selvox: přenos mračna do Archicadu"}, {"cancelled", true}}}));
    EXPECT_EQ(state.at("elements"), json::array());
    const fs::path folder = revision();
    EXPECT_TRUE(fs::is_directory(folder)) << "the add-on deletes nothing";
    if (watch.watched()) {
#ifdef _WIN32
        EXPECT_EQ(watch.ending(), "exit 1223") << "the cancel code, as another process reads it";
#else
        EXPECT_EQ(watch.ending(), "signal 9") << "killed, as another process sees it";
#endif
    } else {
        ADD_FAILURE() << "the bridge could not be watched: " << watch.ending();
    }
    EXPECT_FALSE(fs::exists(folder / "bridge.svxbridge"));
    EXPECT_FALSE(fs::exists(folder / "cloud-2.e57"));
}

} // namespace
