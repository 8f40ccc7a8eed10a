// The add-on's transfer commands end to end: the real module in archicad-sim runs the real bridge
// program, which transfers from selvox-sim serving a project written by the project writer.
#include "addon_harness.h"
#include "archicad23/archicad23.h"

#include "platform/process.h"
#include "platform/text.h"
#include "quelmar_writer.h"
#include "selvox_sim.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace fs = std::filesystem;
namespace writer = quelmar::writer;
using addon_testing::errors;
using addon_testing::linkOf;
using addon_testing::parameterValue;
using nlohmann::json;
using testing_support::EnvironmentChanges;

// Bridge export settings asking for no adjustment: unit brightness, contrast and gamma, no
// inversion, no bounds, and a fixed uniform colour.
const json kNeutralKey = {{"schema", 1},     {"color", 0},   {"brightness", 1.0},
                          {"contrast", 1.0}, {"gamma", 1.0}, {"invert", false},
                          {"uniform", {1.0, 0.745, 0.055, 1.0}}, {"bounds", nullptr}};

// Two paths with the same identity are one file under two names, so the assets are the package's
// own files rather than copies.
std::uint64_t inode(const fs::path& path) { return testing_support::fileIdentity(path); }

class TransferCommands : public ::testing::Test {
protected:
    // SELVOX_PIPE_DIR points into the test folder, so the simulated Selvox and the bridge find
    // each other there.
    void SetUp() override {
        fs::create_directories(dir / "pipes");
        testing_support::setEnvironment("SELVOX_PIPE_DIR", platform::utf8FromPath(dir / "pipes"));
        writer::ProjectSpec plan{dir / "Site.qmp", {}};
        // Three clouds of 400, 500 and 600 points. Each box is 800 by 600 by 300 source units,
        // each one starts 1000 further along x than the last, and each has its own seed.
        for (int i = 0; i < 3; ++i) {
            writer::CloudSpec cloud;
            cloud.id = writer::cloudId(static_cast<std::uint64_t>(i + 1));
            cloud.name = "Sken " + std::to_string(i + 1);
            writer::Generator generator;
            generator.count = 400u + 100u * static_cast<unsigned>(i);
            generator.min = {1000.0 * i, 2000, 3000};
            generator.max = {1000.0 * i + 800, 2600, 3300};
            generator.seed = static_cast<std::uint64_t>(i + 3);
            cloud.generator = generator;
            plan.clouds.push_back(cloud);
        }
        project = writer::writeProject(plan);
        json layers = json::array();
        for (std::size_t i = 0; i < project.clouds.size(); ++i) {
            const auto& b = project.clouds[i].bounds;
            layers.push_back({{"id", project.clouds[i].id},
                              {"name", project.clouds[i].name},
                              {"count", project.clouds[i].count},
                              {"bounds", {{"min", {b[0], b[1], b[2]}}, {"max", {b[3], b[4], b[5]}}}},
                              {"visible", i != 1}});
        }
        // The simulated Selvox is idle with this project open, reports millimetres as its source
        // unit and uses the neutral key.
        const json scenario = {{"state",
                                {{"busy", false},
                                 {"project", project.projectFile.string()},
                                 {"layers", layers},
                                 {"selected_layer_id", project.clouds[1].id},
                                 {"source_unit", "mm"},
                                 {"bridge_export_key", kNeutralKey},
                                 {"meta", {{"revision", 1}}}}}};
        testing_support::writeFile(dir / "scenario.json", scenario.dump());
        fs::create_directories(dir / "packages");
    }

    // Kept out of SetUp so a test can run with no Selvox at all.
    void startSelvox() {
        sim = std::make_unique<selvox_sim::Process>(
            selvox_sim::Options{SELVOX_SIM, dir / "Selvox" / "mcp", dir / "scenario.json", {}, {}});
    }

    // LOCALAPPDATA moves into the test folder, and SELVOX_BRIDGE_TRANSFER is removed so the bridge
    // uses its default transfer.
    json runHost(const json& state, const json& script) {
        return addon_testing::runHost(dir.path(), state, script, addon_testing::addonModule(),
                                      {{"LOCALAPPDATA", dir.path().string()}, {"SELVOX_BRIDGE_TRANSFER", std::nullopt}});
    }

    // Two stories with the current one at level 3.0, so a placed object's elevation is its
    // anchor's z minus 3.0.
    json insert(int menu) {
        return runHost({{"stories", {{{"index", 0}, {"level", 0.0}}, {{"index", 1}, {"level", 3.0}}}}, {"current_story", 1}},
                       json::array({{{"dialog", (dir / "packages" / "site.svxbridge").string()}}, {{"menu", menu}}}));
    }

    // The centre of a cloud's bounding box in metres.
    std::array<double, 3> anchorOf(std::size_t cloud) const {
        // Bounds are in millimetres, the scenario's source unit: a box from 0 to 800 along x
        // centres at 400 mm, giving 0.4.
        const auto& b = project.clouds[cloud].bounds;
        return {(b[0] + (b[3] - b[0]) * 0.5) * 0.001, (b[1] + (b[4] - b[1]) * 0.5) * 0.001,
                (b[2] + (b[5] - b[2]) * 0.5) * 0.001};
    }

    testing_support::TempDir dir;
    writer::WrittenProject project;
    std::unique_ptr<selvox_sim::Process> sim;
};

TEST_F(TransferCommands, VisibleLayersArePlacedAsOneLinkedObject) {
    startSelvox();
    const json state = insert(2);
    ASSERT_EQ(errors(state), std::vector<std::string>{});
    EXPECT_EQ(state.at("report"), json::array({"Selvox Bridge: point cloud inserted in the native floor plan and 3D model."}));
    ASSERT_EQ(state.at("elements").size(), 1u);
    const json& element = state["elements"][0];
    const json link = linkOf(element);
    const fs::path manifest = link.at("manifest").get<std::string>();
    const fs::path revision = manifest.parent_path();
    // The revision folder lies beside the chosen file and is named after its base "site" plus a
    // suffix.
    EXPECT_EQ(revision.parent_path(), dir / "packages");
    EXPECT_TRUE(revision.filename().string().starts_with("site-"));
    EXPECT_EQ(manifest.filename(), "bridge.svxbridge");
    // The object's anchor is the first visible cloud's centre.
    const std::array<double, 3> anchor = anchorOf(0);
    EXPECT_EQ(link.at("anchor_m"), json(anchor));
    EXPECT_DOUBLE_EQ(element.at("x").get<double>(), anchor[0]);
    EXPECT_DOUBLE_EQ(element.at("y").get<double>(), anchor[1]);
    EXPECT_DOUBLE_EQ(element.at("elevation").get<double>(), anchor[2] - 3.0);

    const json& part = state.at("library_parts").at(0);
    const fs::path assets = part.at("location").get<std::string>();
    EXPECT_EQ(assets.parent_path(), revision);
    const std::string prefix = "selvox-" + assets.filename().string() + "-";
    // Assets are numbered by visible layer: 1 and 2 are the same files as the revision's cloud-1
    // and cloud-2.
    EXPECT_EQ(inode(assets / (prefix + "1.gspc")), inode(revision / "cloud-1.gspc"));
    EXPECT_EQ(inode(assets / (prefix + "2.gspc")), inode(revision / "cloud-2.gspc"));
    const std::string script = addon_testing::sectionText(part, "CSD3");
    const std::array<double, 3> second = anchorOf(2);
    // The second asset is offset by the third cloud's anchor minus the first's, written with
    // gdlNumber so the text matches to the digit.
    EXPECT_NE(script.find("ADD " + ac23::gdlNumber(second[0] - anchor[0]) + ", " + ac23::gdlNumber(second[1] - anchor[1]) + ", " +
                          ac23::gdlNumber(second[2] - anchor[2]) + "\n"),
              std::string::npos)
        << script;
}

TEST_F(TransferCommands, TheSelectedLayerIsPlacedAtItsOwnAnchor) {
    startSelvox();
    // Menu command 1 places only the selected layer, the hidden second cloud, at its own centre.
    const json state = insert(1);
    ASSERT_EQ(errors(state), std::vector<std::string>{});
    ASSERT_EQ(state.at("elements").size(), 1u);
    EXPECT_EQ(linkOf(state["elements"][0]).at("anchor_m"), json(anchorOf(1)));
    const std::string script = addon_testing::sectionText(state["library_parts"][0], "CSD3");
    // find and rfind agree only if the script has one POINTCLOUD or none.
    EXPECT_EQ(script.find("POINTCLOUD"), script.rfind("POINTCLOUD")) << "one cloud";
}

TEST_F(TransferCommands, ARefreshKeepsAMovedObjectWhereItIsAndItsCutValues) {
    startSelvox();
    json state = insert(2);
    ASSERT_EQ(state.at("elements").size(), 1u);
    const json before = state["elements"][0];
    const std::string guid = before.at("guid");
    const fs::path oldManifest = linkOf(before).at("manifest").get<std::string>();
    // Moves the object and changes its cut height, then selects it and calls menu command 3, the
    // refresh, all in one run that continues the earlier state.
    state = runHost(state, json::array({{{"move", {{"element", guid}, {"x", 50.0}, {"y", -4.0}, {"elevation", 1.25}}}},
                                        {{"set_parameter", {{"element", guid}, {"name", "svx_cut_height"}, {"value", 2.4}}}},
                                        {{"select", {guid}}},
                                        {{"menu", 3}}}));
    ASSERT_EQ(errors(state), std::vector<std::string>{});
    ASSERT_EQ(state.at("elements").size(), 1u);
    const json& after = state["elements"][0];
    EXPECT_EQ(after.at("x"), 50.0);
    EXPECT_EQ(after.at("y"), -4.0);
    EXPECT_EQ(after.at("elevation"), 1.25);
    // The refresh builds a second library part and points the object at it.
    EXPECT_EQ(after.at("library_part"), 2);
    EXPECT_EQ(parameterValue(after, "svx_cut_height"), 2.4);
    const json link = linkOf(after);
    // The anchor stays as it was, so the moved position still places the clouds where the user put
    // them.
    EXPECT_EQ(link.at("anchor_m"), linkOf(before).at("anchor_m"));
    const fs::path newManifest = link.at("manifest").get<std::string>();
    const std::string folder = newManifest.parent_path().filename().string();
    EXPECT_EQ(newManifest.parent_path().parent_path(), oldManifest.parent_path().parent_path());
    // The new folder sits beside the old one, named by the old name plus "-refresh-".
    EXPECT_TRUE(folder.starts_with(oldManifest.parent_path().filename().string() + "-refresh-")) << folder;
    EXPECT_TRUE(fs::exists(oldManifest)) << "older packages stay";
    EXPECT_EQ(state.at("undo").size(), 2u);
}

// Each refresh makes a new folder beside the old one. From a package saved deep in a user's
// Documents folder (a 150-character folder path), ten refreshes in a row must all work, and the
// path must not grow towards the 260-character limit of Windows paths.
TEST_F(TransferCommands, TenRefreshesInARowKeepThePackagePathAsLongAsTheFirst) {
    startSelvox();
    // The package folder is the temp path, "/", L x's, "/site-" and a 36-character GUID. fixedPart
    // counts "/x/site-", which includes one x, so L = 150 - fixedPart + 1 makes the whole exactly
    // 150.
    const std::size_t fixedPart = platform::utf8FromPath(dir.path()).size() + std::string("/x/site-").size() + 36;
    ASSERT_LT(fixedPart, 150u);
    const fs::path folder = dir / std::string(150 - fixedPart + 1, 'x');
    fs::create_directories(folder);
    json state = runHost({{"stories", {{{"index", 0}, {"level", 0.0}}}}, {"current_story", 0}},
                         json::array({{{"dialog", platform::utf8FromPath(folder / "site.svxbridge")}}, {{"menu", 2}}}));
    ASSERT_EQ(errors(state), std::vector<std::string>{});
    const std::string guid = state.at("elements").at(0).at("guid");
    // Reads the package folder from the current state each time it is called, so it follows each
    // refresh.
    const auto packageFolder = [&state] {
        return platform::pathFromUtf8(linkOf(state.at("elements").at(0)).at("manifest").get<std::string>()).parent_path();
    };
    ASSERT_EQ(platform::utf8FromPath(packageFolder()).size(), 150u);

    std::size_t firstRefresh = 0;
    for (int refresh = 1; refresh <= 10; ++refresh) {
        SCOPED_TRACE(refresh);
        const fs::path before = packageFolder();
        state = runHost(state, json::array({{{"select", {guid}}}, {{"menu", 3}}}));
        ASSERT_EQ(errors(state), std::vector<std::string>{});
        const fs::path after = packageFolder();
        EXPECT_NE(after, before);
        EXPECT_EQ(after.parent_path(), folder);
        const std::string name = platform::utf8FromPath(after.filename());
        // Exactly one "-refresh-" in the name, however many refreshes came before.
        EXPECT_TRUE(name.starts_with("site-") && name.find("-refresh-") == name.rfind("-refresh-")) << name;
        if (refresh == 1)
            firstRefresh = platform::utf8FromPath(after).size();
        EXPECT_EQ(platform::utf8FromPath(after).size(), firstRefresh);
        EXPECT_TRUE(fs::exists(before / "bridge.svxbridge")) << "older packages stay";
    }
    // 150, plus 9 for "-refresh-", plus 36 for the GUID, gives 195; the first refresh reaches it
    // and every later one keeps it.
    EXPECT_EQ(firstRefresh, 150u + std::string("-refresh-").size() + 36);
}

// A package transferred with a budget comes back with the same budget on refresh, not whole: the
// refresh repeats the "max_points" that the package's options record.
TEST_F(TransferCommands, ARefreshRepeatsTheBudgetThePackageWasMadeWith) {
    startSelvox();
    const fs::path revision = dir / "packages" / "site-budget";
    platform::ChildOptions options;
    options.environment["LOCALAPPDATA"] = platform::utf8FromPath(dir.path());
    // Runs the real bridge directly with a budget of 100 points into a revision folder of its own,
    // before the add-on sees the package.
    platform::SystemResult<platform::ChildProcess> bridge = platform::ChildProcess::start(
        BRIDGE_PROGRAM, {"--output", platform::utf8FromPath(revision), "--scope", "visible", "--max-points", "100"},
        options);
    ASSERT_EQ(bridge.error, 0);
    ASSERT_EQ(bridge.value.wait(), 0) << testing_support::readFile(revision / "error.txt");
    const fs::path manifestPath = revision / "bridge.svxbridge";
    json manifest = json::parse(testing_support::readFile(manifestPath));
    // The budget as the bridge records it in the package's options.
    manifest["options"]["max_points"] = 100;
    testing_support::writeFile(manifestPath, manifest.dump(2));

    // Imports the finished package with menu command 4; the run below refreshes it with menu
    // command 3.
    json state = runHost(json::object(), json::array({{{"dialog", platform::utf8FromPath(manifestPath)}}, {{"menu", 4}}}));
    ASSERT_EQ(errors(state), std::vector<std::string>{});
    ASSERT_EQ(state.at("elements").size(), 1u);
    state = runHost(state, json::array({{{"select", {state["elements"][0].at("guid")}}}, {{"menu", 3}}}));
    ASSERT_EQ(errors(state), std::vector<std::string>{});
    const fs::path refreshed = linkOf(state.at("elements")[0]).at("manifest").get<std::string>();
    ASSERT_NE(refreshed, manifestPath);
    const json layers = json::parse(testing_support::readFile(refreshed)).at("layers");
    // Two layers, the two visible clouds, each at most 100 points although the clouds hold 400 and
    // 600.
    ASSERT_EQ(layers.size(), 2u);
    for (const json& layer : layers)
        EXPECT_LE(layer.at("count").get<std::uint64_t>(), 100u) << layer.at("name");
}

TEST_F(TransferCommands, AFailedTransferShowsTheBridgesOwnMessage) {
    const json state = insert(2); // no Selvox running
    const std::vector<std::string> shown = errors(state);
    ASSERT_EQ(shown.size(), 1u);
    // The failed transfer still leaves exactly one revision folder, whose error.txt text is shown
    // unchanged.
    std::vector<fs::path> revisions;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir / "packages"))
        revisions.push_back(entry.path());
    ASSERT_EQ(revisions.size(), 1u);
    EXPECT_EQ(shown[0], testing_support::readFile(revisions[0] / "error.txt"));
    EXPECT_FALSE(shown[0].empty());
    EXPECT_EQ(state.at("elements"), json::array());
}

// Selvox exports E57 files in millimetres; each is normalized to metres by the bridge and then
// converted by the host's importer, one asset per layer, placed at the first layer's anchor.
TEST_F(TransferCommands, AnE57PackageInMillimetresIsNormalizedAndImported) {
    startSelvox();
    // Uses the module directly, with SELVOX_BRIDGE_TRANSFER set to e57, so the package holds E57
    // files instead of native clouds.
    const json state = addon_testing::runHost(
        dir.path(), json::object(),
        json::array({{{"dialog", (dir / "packages" / "site.svxbridge").string()}}, {{"menu", 2}}}), ADDON_MODULE,
        {{"LOCALAPPDATA", dir.path().string()}, {"SELVOX_BRIDGE_TRANSFER", "e57"}});
    ASSERT_EQ(errors(state), std::vector<std::string>{});
    ASSERT_EQ(state.at("elements").size(), 1u);
    const json link = linkOf(state["elements"][0]);
    const fs::path revision = fs::path(link.at("manifest").get<std::string>()).parent_path();
    EXPECT_TRUE(fs::exists(revision / "cloud-1.e57"));
    const fs::path assets = state.at("library_parts").at(0).at("location").get<std::string>();
    for (int layer = 1; layer <= 2; ++layer) {
        const std::string n = std::to_string(layer);
        // metres-n.e57 is the copy normalized for layer n, and part-n is the importer's folder for
        // that layer.
        EXPECT_TRUE(fs::exists(assets / ("metres-" + n + ".e57"))) << "normalized for layer " << n;
        EXPECT_TRUE(fs::is_directory(assets / ("part-" + n)));
        const fs::path asset = assets / ("selvox-" + assets.filename().string() + "-" + n + ".gspc");
        // Layer 1 is the first cloud and layer 2 the third, the second being hidden; 400 points
        // give 32 + 15 * 400 = 6032 bytes.
        const std::uint64_t count = project.clouds[layer == 1 ? 0 : 2].count;
        EXPECT_EQ(fs::file_size(asset), 32 + 15 * count) << asset;
    }
    const std::array<double, 3> expected = anchorOf(0);
    for (std::size_t axis = 0; axis < 3; ++axis)
        EXPECT_NEAR(link.at("anchor_m")[axis].get<double>(), expected[axis], 1e-9);
    EXPECT_NEAR(state["elements"][0].at("x").get<double>(), expected[0], 1e-9);
}

// Cut settings rebuild an object from its package alone: with Selvox closed, an E57 package in
// millimetres goes through the bridge's normalization again, so the bridge must lie beside the
// add-on even though nothing is transferred.
TEST_F(TransferCommands, CutSettingsOnAnE57PackageInMillimetresNormalizeItAgain) {
    startSelvox();
    const EnvironmentChanges e57 = {{"LOCALAPPDATA", dir.path().string()}, {"SELVOX_BRIDGE_TRANSFER", "e57"}};
    json state = addon_testing::runHost(
        dir.path(), json::object(),
        json::array({{{"dialog", (dir / "packages" / "site.svxbridge").string()}}, {{"menu", 2}}}), ADDON_MODULE, e57);
    ASSERT_EQ(errors(state), std::vector<std::string>{});
    ASSERT_EQ(state.at("elements").size(), 1u);
    const std::string guid = state["elements"][0].at("guid");
    const json link = linkOf(state["elements"][0]);
    // Counts the bridge windows so far, then stops Selvox, so only a rebuild from the package can
    // succeed.
    const std::size_t bridgeRuns = state.at("process_windows").size();
    sim.reset();

    // Changes the cut height and calls menu command 5, the cut settings, on the selected object.
    state = runHost(state, json::array({{{"set_parameter", {{"element", guid}, {"name", "svx_cut_height"}, {"value", 2.4}}}},
                                        {{"select", {guid}}},
                                        {{"menu", 5}}}));
    ASSERT_EQ(errors(state), std::vector<std::string>{});
    ASSERT_EQ(state.at("library_parts").size(), 2u);
    const fs::path assets = state["library_parts"][1].at("location").get<std::string>();
    // The rebuild writes a new asset folder rather than reusing the first one.
    EXPECT_NE(assets, fs::path(state["library_parts"][0].at("location").get<std::string>()));
    EXPECT_EQ(state.at("process_windows").size(), bridgeRuns + 2) << "one normalization a layer, no transfer";
    for (int layer = 1; layer <= 2; ++layer) {
        const std::string n = std::to_string(layer);
        EXPECT_TRUE(fs::exists(assets / ("metres-" + n + ".e57"))) << "normalized again for layer " << n;
        const fs::path asset = assets / ("selvox-" + assets.filename().string() + "-" + n + ".gspc");
        const std::uint64_t count = project.clouds[layer == 1 ? 0 : 2].count;
        EXPECT_EQ(fs::file_size(asset), 32 + 15 * count) << asset;
    }
    const json& element = state["elements"][0];
    EXPECT_EQ(element.at("library_part"), 2);
    EXPECT_EQ(parameterValue(element, "svx_cut_height"), 2.4);
    EXPECT_EQ(linkOf(element), link) << "the same package at the same anchor";
    const std::array<double, 3> anchor = anchorOf(0);
    const std::string script = addon_testing::sectionText(state["library_parts"][1], "CSD3");
    EXPECT_TRUE(script.find("ADD 0, 0, 0\n") != std::string::npos) << "the clouds in metres, at their anchor";
    EXPECT_NEAR(link.at("anchor_m")[0].get<double>(), anchor[0], 1e-9);

    // A module without the bridge beside it cannot rebuild the object.
    const fs::path lone = addon_testing::moduleCopyIn(dir / "lone");
    const json without = addon_testing::runHost(dir.path(), state, json::array({{{"select", {guid}}}, {{"menu", 5}}}),
                                                lone, e57);
    EXPECT_EQ(errors(without),
              std::vector<std::string>{"Keep selvox_archicad_bridge.exe and its DLLs next to the SelvoxBridge APX"});
    EXPECT_EQ(without.at("elements"), state.at("elements")) << "the object stays as it was";
}

} // namespace
