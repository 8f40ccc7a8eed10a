/*
 * Each test builds a fresh temporary directory, writes a two-layer centimetre scenario into it and
 * starts the Selvox simulator on it, then runs the real bridge program against the simulator's
 * sessions directory and inspects what lands in the output directory. An E57 transfer must copy
 * each layer's export as cloud-N.e57 and write a manifest naming the format, the scale, the
 * simulator's pid and the layers. A native transfer, requested as "gspc" or "auto", must fail with
 * one message on stderr and the same text in error.txt beside the revision, with no manifest.
 */
#include "e57_scenario.h"
#include "selvox_sim.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::readFile;
using testing_support::writeFile;

// Two visible layers of a project this build cannot open, in centimetres; Selvox's E57 exports are
// copies of the files the scenario names.
class TransferWithoutStorage : public ::testing::Test {
protected:
    TransferWithoutStorage() {
        // The scenario file is written before the simulator is constructed, because the
        // simulator's options name it.
        writeFile(temp_ / "scenario.json", testing_support::twoLayerE57Scenario(temp_.path(), "cm").dump());
        simulator_ = std::make_unique<selvox_sim::Process>(
            selvox_sim::Options{SELVOX_SIM, temp_ / "sessions", temp_ / "scenario.json", {}, {}});
    }

    testing_support::ProcessResult bridge(const fs::path& output, const std::string& format) {
        // Every run asks for the visible scope and uses the same sessions directory the simulator
        // was given, so the manifest's pid can be compared with simulator_->pid().
        return testing_support::runProcess(BRIDGE_PROGRAM, {"--output", output.string(), "--scope", "visible",
                                                            "--session-dir", (temp_ / "sessions").string(),
                                                            "--format", format});
    }

    testing_support::TempDir temp_;
    // Held by pointer so that it is created in the constructor body, after temp_ exists. Members
    // are destroyed in reverse order of declaration, so the simulator goes before its directory
    // does.
    std::unique_ptr<selvox_sim::Process> simulator_;
};

TEST_F(TransferWithoutStorage, E57TransferPlacesTheExportsAndCommitsTheManifest) {
    // The path is made absolute because the bridge refuses a relative output; neither packages nor
    // rev-1 exists beforehand.
    const fs::path output = fs::absolute(temp_ / "packages" / "rev-1");
    const testing_support::ProcessResult result = bridge(output, "e57");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(readFile(output / "cloud-1.e57"), "E57 export of layer a");
    EXPECT_EQ(readFile(output / "cloud-2.e57"), "E57 export of layer b, longer");
    const json manifest = json::parse(readFile(output / "bridge.svxbridge"));
    EXPECT_EQ(manifest["transfer_format"], "e57");
    // The scenario's "cm" unit becomes 0.01 metres per unit.
    EXPECT_EQ(manifest["metres_per_unit"], 0.01);
    EXPECT_EQ(manifest["pid"], simulator_->pid());
    ASSERT_EQ(manifest["layers"].size(), 2u);
    // The second layer's non-ASCII name must come through the manifest unchanged.
    EXPECT_EQ(manifest["layers"][1]["name"], "Fasáda");
    EXPECT_EQ(manifest["layers"][1]["file"], "cloud-2.e57");
    EXPECT_FALSE(fs::exists(output / "error.txt"));
}

TEST_F(TransferWithoutStorage, NativeTransferFailsWithItsMessageBesideTheRevision) {
    for (const std::string format : {"gspc", "auto"}) {
        SCOPED_TRACE(format);
        // Each format gets its own revision directory, because the bridge refuses an output
        // directory that already exists.
        const fs::path output = fs::absolute(temp_ / "packages" / ("rev-" + format));
        const testing_support::ProcessResult result = bridge(output, format);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, "Native transfer is not available in this build\n");
        // error.txt holds the message without the newline that stderr ends it with.
        EXPECT_EQ(readFile(output / "error.txt"), "Native transfer is not available in this build");
        EXPECT_FALSE(fs::exists(output / "bridge.svxbridge"));
    }
}

} // namespace
