// The bridge program's transfer run, end to end: the real program against selvox-sim processes
// serving real projects on disk.
#include "driver/detail/driver.h"

#include "export_key.h"
#include "platform/text.h"
#include "quelmar_writer.h"
#include "selvox_sim.h"
#include "sources/sources.h"
#include "test_support.h"
#include "thinning/thinning.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace writer = quelmar::writer;
using nlohmann::json;
using testing_support::EnvironmentChanges;
using testing_support::ProcessResult;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;


// Equal identities mean one file under two names, which is how a cache hit through a hard link
// shows.
std::uint64_t inode(const fs::path& path) { return testing_support::fileIdentity(path); }

// Each test gets a temporary directory holding a three-cloud project on disk and a scenario the
// simulator serves. Helpers start simulators, run the bridge as a child process or in-process, and
// read the simulator's request log.
class Transfer : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "pipes");
        // Simulators and the bridge meet through pipes in this directory, so tests do not see each
        // other's windows.
        testing_support::setEnvironment("SELVOX_PIPE_DIR", platform::utf8FromPath(dir / "pipes"));
        writer::ProjectSpec plan{dir / "Site.qmp", {}};
        const std::uint64_t counts[] = {3000, 2000, 1500};
        for (int i = 0; i < 3; ++i) {
            writer::CloudSpec cloud;
            cloud.id = writer::cloudId(static_cast<std::uint64_t>(i + 1));
            cloud.name = "Sken " + std::to_string(i + 1);
            writer::Generator generator;
            generator.count = counts[i];
            // Clouds lie 1000 mm apart along x and span 800 mm, so their x ranges never overlap; a
            // paint centred at x=2400 can only touch cloud 3.
            generator.min = {1000.0 * i, 0, 0};
            generator.max = {1000.0 * i + 800, 600, 300};
            generator.seed = static_cast<std::uint64_t>(i + 7);
            cloud.generator = generator;
            cloud.chunkPoints = 1000;
            plan.clouds.push_back(cloud);
        }
        project = writer::writeProject(plan);
        json layers = json::array();
        for (std::size_t i = 0; i < project.clouds.size(); ++i)
            layers.push_back(layer(project.clouds[i], i != 1));
        // The state the simulator reports: idle, this project open, cloud 2 selected, millimetre
        // units, a neutral export key and revision 1, which the bridge checks again at the end.
        scenario = {{"state",
                     {{"busy", false},
                      {"project", project.projectFile.string()},
                      {"layers", layers},
                      {"selected_layer_id", project.clouds[1].id},
                      {"source_unit", "mm"},
                      {"bridge_export_key", kNeutralKey},
                      {"meta", {{"revision", 1}}}}}};
    }

    static json layer(const writer::WrittenCloud& cloud, bool visible) {
        const auto& b = cloud.bounds;
        return {{"id", cloud.id},
                {"name", cloud.name},
                {"count", cloud.count},
                {"bounds", {{"min", {b[0], b[1], b[2]}}, {"max", {b[3], b[4], b[5]}}}},
                {"visible", visible}};
    }

    // Numbered from 1, so id(2) is the selected, hidden layer.
    const std::string& id(int n) const { return project.clouds.at(static_cast<std::size_t>(n - 1)).id; }

    selvox_sim::Process& startSim() {
        // Each simulator gets its own scenario file, so editing `scenario` after a start does not
        // reach a running simulator. All simulators share the session directory and the request
        // log.
        const fs::path file = dir / ("scenario-" + std::to_string(sims.size()) + ".json");
        writeFile(file, scenario.dump());
        sims.push_back(std::make_unique<selvox_sim::Process>(
            selvox_sim::Options{SELVOX_SIM, dir / "sessions", file, dir / "requests.log", {}}));
        return *sims.back();
    }

    ProcessResult transfer(const fs::path& output, std::vector<std::string> extra = {},
                           EnvironmentChanges environment = {}) {
        std::vector<std::string> arguments = {"--output", output.string(), "--session-dir", (dir / "sessions").string()};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        // LOCALAPPDATA points into the test directory. SELVOX_BRIDGE_TRANSFER is removed unless
        // the test sets it, so the outer environment cannot choose the format.
        environment["LOCALAPPDATA"] = dir.path().string();
        if (!environment.contains("SELVOX_BRIDGE_TRANSFER"))
            environment["SELVOX_BRIDGE_TRANSFER"] = std::nullopt;
        return testing_support::runProcess(BRIDGE_PROGRAM, arguments, environment);
    }

    // The options of a transfer run in this process into an output folder it makes.
    quelmar::BridgeOptions inProcessOptions(const fs::path& output) const {
        quelmar::BridgeOptions options;
        options.outputDirectory = output;
        options.sessionDirectory = dir / "sessions";
        // Creates the folder, as the program does before a run.
        fs::create_directories(output);
        return options;
    }

    // Runs a transfer that must succeed and returns its manifest.
    json transferOk(const fs::path& output, const std::string& expectedProgress, std::vector<std::string> extra = {},
                    EnvironmentChanges environment = {}) {
        const ProcessResult result = transfer(output, std::move(extra), std::move(environment));
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        // Standard output is one progress line per layer, then the manifest's path.
        EXPECT_EQ(result.out, expectedProgress + (output / "bridge.svxbridge").string() + "\n");
        return quelmar::readJsonFile(output / "bridge.svxbridge");
    }

    void expectFailure(const fs::path& output, const std::string& message, std::vector<std::string> extra = {},
                       EnvironmentChanges environment = {}) {
        const ProcessResult result = transfer(output, std::move(extra), std::move(environment));
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, message + "\n");
        // error.txt holds the same message as standard error without the trailing newline, and no
        // manifest may be left behind.
        EXPECT_EQ(readFile(output / "error.txt"), message);
        EXPECT_FALSE(fs::exists(output / "bridge.svxbridge"));
    }

    // The logged requests; a line the simulator is still writing is not one yet.
    std::vector<json> requests() const {
        std::vector<json> lines;
        std::ifstream in(dir / "requests.log");
        // getline that stops at end of file read a line without its newline, which the simulator
        // may still be writing; only newline-ended lines are parsed.
        for (std::string line; std::getline(in, line) && !in.eof();)
            lines.push_back(json::parse(line));
        return lines;
    }

    std::vector<json> requestsFor(const std::string& tool) const {
        std::vector<json> matching;
        for (const json& request : requests())
            if (request.at("tool") == tool)
                matching.push_back(request);
        return matching;
    }

    TempDir dir;
    writer::WrittenProject project;
    json scenario;
    // Owns the running simulators; clearing the vector stops them, so the next start is the only
    // window.
    std::vector<std::unique_ptr<selvox_sim::Process>> sims;
};

TEST_F(Transfer, VisibleLayersBecomeNativeCloudsAndAManifest) {
    const selvox_sim::Process& sim = startSim();
    // With the "visible" scope, clouds 1 and 3 become the manifest's layers 1 and 2, hence index i
    // * 2 below.
    const json manifest = transferOk(dir / "rev1", "Streamed 1/2\nStreamed 2/2\n", {"--scope", "visible"});

    EXPECT_EQ(manifest.at("format"), "selvox-archicad-bridge");
    EXPECT_EQ(manifest.at("version"), 1);
    EXPECT_EQ(manifest.at("project"), project.projectFile.string());
    EXPECT_EQ(manifest.at("source_unit"), "mm");
    // The "mm" unit gives 0.001 metres per unit.
    EXPECT_EQ(manifest.at("metres_per_unit"), 0.001);
    EXPECT_EQ(manifest.at("pid"), sim.sessionPid());
    EXPECT_EQ(manifest.at("transfer_format"), "gspc-v2");
    EXPECT_EQ(manifest.at("display_colors"), true);
    ASSERT_EQ(manifest.at("layers").size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const json& entry = manifest["layers"][i];
        const writer::WrittenCloud& cloud = project.clouds[i * 2];
        const auto& b = cloud.bounds;
        EXPECT_EQ(entry.at("id"), cloud.id);
        EXPECT_EQ(entry.at("name"), cloud.name);
        EXPECT_EQ(entry.at("count"), cloud.count);
        EXPECT_EQ(entry.at("file"), "cloud-" + std::to_string(i + 1) + ".gspc");
        // The anchor is the centre of the layer's bounds in metres. For bounds from 0 to 800 mm in
        // x, the anchor x is 400 * 0.001 = 0.4.
        const json anchor = {(b[0] + (b[3] - b[0]) * 0.5) * 0.001, (b[1] + (b[4] - b[1]) * 0.5) * 0.001,
                             (b[2] + (b[5] - b[2]) * 0.5) * 0.001};
        EXPECT_EQ(entry.at("anchor_m"), anchor);
        // A native file is 32 bytes plus 15 per point; cloud 1's 3000 points give 45032 bytes.
        EXPECT_EQ(fs::file_size(dir / "rev1" / entry.at("file").get<std::string>()), 32 + 15 * cloud.count);
    }

    const std::vector<json> log = requests();
    ASSERT_EQ(log.size(), 2u);
    // The first call reads layers and workspace; the second re-reads only the workspace, to check
    // that nothing changed during the run.
    EXPECT_EQ(log[0].at("arguments"), (json{{"sections", {"layers", "workspace"}}}));
    EXPECT_EQ(log[1].at("arguments"), (json{{"sections", {"workspace"}}}));
    EXPECT_EQ(log[0].at("connection"), log[1].at("connection")) << "one connection for the whole run";
}

TEST_F(Transfer, UnchangedLayersComeFromTheCacheAndEditedOnesAreStreamedAgain) {
    startSim();
    const std::vector<std::string> visible = {"--scope", "visible"};
    transferOk(dir / "revs" / "r1", "Streamed 1/2\nStreamed 2/2\n", visible);
    // Same project state and options, so both clouds are hard-linked from the cache instead of
    // streamed.
    transferOk(dir / "revs" / "r2", "Reused 1/2\nReused 2/2\n", visible);
    for (const char* file : {"cloud-1.gspc", "cloud-2.gspc"}) {
        EXPECT_EQ(inode(dir / "revs" / "r2" / file), inode(dir / "revs" / "r1" / file));
        if (!testing_support::runningUnderWine()) {
            // Three names each: r1's file, r2's file and the cache entry's cloud.gspc. Checked
            // only off Wine.
            EXPECT_EQ(fs::hard_link_count(dir / "revs" / "r2" / file), 3u);
        }
    }

    // A paint in Selvox keeps the layer's count and bounds, but not its colours.
    const writer::WrittenCloud& third = project.clouds[2];
    // The paint lands inside cloud 3, the second visible layer, so only layer 2 is streamed again
    // below.
    writer::appendPointOperation(project.projectFile, third.id,
                                 writer::spherePaint({2400, 300, 150}, 250, writer::rgba(255, 0, 0)));
    transferOk(dir / "revs" / "r3", "Reused 1/2\nStreamed 2/2\n", visible);
    EXPECT_NE(readFile(dir / "revs" / "r3" / "cloud-2.gspc"), readFile(dir / "revs" / "r1" / "cloud-2.gspc"));
    // The paint changes colours, not the point count, so the size is unchanged.
    EXPECT_EQ(fs::file_size(dir / "revs" / "r3" / "cloud-2.gspc"), 32 + 15 * third.count);

    // An entry without its record is never used again, nor restored.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir / "revs" / ".selvox-bridge-cache"))
        if (fs::equivalent(entry.path() / "cloud.gspc", dir / "revs" / "r1" / "cloud-1.gspc"))
            fs::remove(entry.path() / "complete.json");
    transferOk(dir / "revs" / "r4", "Streamed 1/2\nReused 2/2\n", visible);
    // Still streamed: the entry without a record is not refilled by r4, so r5 misses again.
    transferOk(dir / "revs" / "r5", "Streamed 1/2\nReused 2/2\n", visible);
    EXPECT_EQ(readFile(dir / "revs" / "r5" / "cloud-1.gspc"), readFile(dir / "revs" / "r1" / "cloud-1.gspc"));
}

TEST_F(Transfer, TheSelectedLayerIsTheDefaultScope) {
    startSim();
    // The later --scope wins, and "selected" gives the single layer with id(2).
    const json manifest = transferOk(dir / "rev", "Streamed 1/1\n", {"--scope", "visible", "--scope", "selected"});
    ASSERT_EQ(manifest.at("layers").size(), 1u);
    EXPECT_EQ(manifest["layers"][0].at("id"), id(2));
}

TEST_F(Transfer, ARefreshKeepsThePreviousManifestsOrder) {
    startSim();
    // The previous manifest lists cloud 3 before cloud 1. A refresh keeps that order and names
    // files by position, so cloud-1 holds cloud 3, as the size check shows.
    json previous = {{"format", "selvox-archicad-bridge"}, {"version", 1.0}, {"project", project.projectFile.string()},
                     {"transfer_format", "e57"},
                     {"layers", {{{"id", id(3)}, {"file", "cloud-1.e57"}}, {{"id", id(1)}, {"file", "cloud-2.e57"}}}}};
    writeFile(dir / "old.svxbridge", previous.dump());
    const json manifest = transferOk(dir / "rev", "Streamed 1/2\nStreamed 2/2\n",
                                     {"--previous", (dir / "old.svxbridge").string(), "--scope", "visible"});
    EXPECT_EQ(manifest["layers"][0].at("id"), id(3));
    EXPECT_EQ(manifest["layers"][1].at("id"), id(1));
    EXPECT_EQ(fs::file_size(dir / "rev" / "cloud-1.gspc"), 32 + 15 * project.clouds[2].count);

    // A layer the previous manifest names but the project lacks makes the refresh fail.
    previous["layers"].push_back({{"id", "deleted-layer"}});
    writeFile(dir / "old.svxbridge", previous.dump());
    expectFailure(dir / "rev2", "An original source layer no longer exists; insert the new selection explicitly",
                  {"--previous", (dir / "old.svxbridge").string()});
    // A previous manifest from another project is refused before anything is written.
    previous["project"] = "/elsewhere/Other.qmp";
    writeFile(dir / "old.svxbridge", previous.dump());
    expectFailure(dir / "rev3", "Open the original Selvox project before refreshing this bridge object",
                  {"--previous", (dir / "old.svxbridge").string()});
    expectFailure(dir / "rev4", "Cannot read bridge manifest", {"--previous", (dir / "missing.svxbridge").string()});
}

TEST_F(Transfer, E57LayersAreExportedBySelvoxAndPolled) {
    // Cloud 1's export job reports running twice, then complete. After each export, two readiness
    // checks answer busy before one answers ready.
    scenario["jobs"] = {{id(1), {"running", "running", "complete"}}};
    scenario["busy_phases"] = {{"after_export", 2}};
    startSim();
    const json manifest = transferOk(dir / "rev", "Exported 1/2\nExported 2/2\n", {"--scope", "visible"},
                                     {{"SELVOX_BRIDGE_TRANSFER", "e57"}});
    EXPECT_EQ(manifest.at("transfer_format"), "e57");
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_FALSE(manifest["layers"][i].contains("anchor_m"));
        EXPECT_EQ(manifest["layers"][i].at("file"), "cloud-" + std::to_string(i + 1) + ".e57");
    }
    // Selvox's files hold each layer's points in the project's unit, within the layer's bounds.
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const json& layer = manifest["layers"][i];
        const json& bounds = layer.at("bounds");
        std::uint64_t count = 0;
        std::uint64_t outside = 0;
        quelmar::Progress progress;
        // Reads the exported E57 file through the bridge's own point reader, counting points and
        // any coordinate outside the layer's reported bounds.
        quelmar::readPointSource(dir / "rev" / layer.at("file").get<std::string>(), [&](const quelmar::Point& p) {
            ++count;
            const double xyz[3] = {p.x, p.y, p.z};
            for (int a = 0; a < 3; ++a)
                outside += xyz[a] < bounds["min"][a].get<double>() || xyz[a] > bounds["max"][a].get<double>();
        }, progress);
        EXPECT_EQ(count, layer.at("count").get<std::uint64_t>());
        EXPECT_EQ(progress.total.load(), count);
        EXPECT_EQ(outside, 0u);
    }

    const std::vector<json> exports = requestsFor("selvox_export");
    ASSERT_EQ(exports.size(), 2u);
    EXPECT_EQ(exports[0].at("arguments"), (json{{"display_colors", true}, {"layer_id", id(1)},
                                               {"path", (dir / "rev" / "cloud-1.e57").string()}}));
    EXPECT_EQ(exports[1].at("arguments").at("layer_id"), id(3));
    const std::vector<json> jobs = requestsFor("selvox_job");
    // Only cloud 1's two running answers cause polls; cloud 3 has no scripted job and is complete
    // at once.
    ASSERT_EQ(jobs.size(), 2u) << "a job complete at once is not polled";
    EXPECT_EQ(jobs[0].at("arguments"), (json{{"job_id", "job-1"}}));
    std::size_t readinessChecks = 0;
    for (const json& request : requestsFor("selvox_get_state"))
        readinessChecks += request.at("arguments") == json{{"sections", json::array()}};
    // Readiness checks are state calls with an empty sections list: two busy and one ready after
    // each of the two exports makes six.
    EXPECT_EQ(readinessChecks, 6u) << "two busy answers and one ready answer per export";
}

// The points of an E57 export as the bridge reads them: x, y, z and the colour.
std::vector<std::array<double, 4>> e57Points(const fs::path& path) {
    std::vector<std::array<double, 4>> points;
    quelmar::Progress progress;
    quelmar::readPointSource(path, [&](const quelmar::Point& p) {
        points.push_back({p.x, p.y, p.z, static_cast<double>(p.color)});
    }, progress);
    return points;
}

// The E57 file must carry, in order, exactly the points and colours that visitCloudExportPoints
// produces for the same export key.
TEST_F(Transfer, E57ExportsCarryTheDisplayedColoursOfEveryPoint) {
    scenario["state"]["bridge_export_key"]["color"] = 2; // elevation
    scenario["state"]["bridge_export_key"]["gamma"] = 1.7;
    startSim();
    // No scope is given, so only the selected cloud 2 is exported, into cloud-1.e57.
    transferOk(dir / "rev", "Exported 1/1\n", {"--format", "e57"});

    quelmar::Project opened = quelmar::openProject(project.projectFile);
    const std::vector<quelmar::Cloud> clouds = quelmar::listClouds(opened);
    const auto cloud = std::find_if(clouds.begin(), clouds.end(), [&](const quelmar::Cloud& c) { return c.id == id(2); });
    ASSERT_NE(cloud, clouds.end());
    std::vector<std::array<double, 4>> expected;
    quelmar::Progress progress;
    quelmar::visitCloudExportPoints(opened, *cloud, quelmar::fillExportAppearance(scenario["state"]["bridge_export_key"]),
                                    progress, [&](std::span<const quelmar::Point> batch) {
                                        for (const quelmar::Point& p : batch)
                                            expected.push_back({p.x, p.y, p.z, static_cast<double>(p.color | 0xFF000000u)});
                                    });
    ASSERT_EQ(expected.size(), cloud->count);
    EXPECT_TRUE(e57Points(dir / "rev" / "cloud-1.e57") == expected);
}

TEST_F(Transfer, MaxPointsThinsANativeLayerAndIsPartOfItsFingerprint) {
    startSim();
    // The selected layer has 2000 points; a budget of 500 thins it to at most 500.
    const json thinned = transferOk(dir / "revs" / "thin", "Streamed 1/1\n", {"--max-points", "500"});
    const json& entry = thinned["layers"][0];
    const std::uint64_t kept = entry.at("count").get<std::uint64_t>();
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, 500u);
    EXPECT_EQ(entry.at("source_count"), 2000);
    const double spacing = entry.at("spacing_m").get<double>();
    // The spacing used must be one step of the thinning ladder.
    EXPECT_NE(std::find(quelmar::kThinningLadderMetres.begin(), quelmar::kThinningLadderMetres.end(), spacing),
              quelmar::kThinningLadderMetres.end());
    EXPECT_EQ(fs::file_size(dir / "revs" / "thin" / "cloud-1.gspc"), 32 + 15 * kept);
    // The budget is recorded where a package made from files keeps it, for a refresh to repeat.
    EXPECT_EQ(thinned.at("options"), (json{{"max_points", 500}}));

    // Without the option the layer is whole, with the anchor of the thinned one, and not the
    // thinned cloud from the cache; with it again, the thinned cloud is reused.
    const json whole = transferOk(dir / "revs" / "whole", "Streamed 1/1\n");
    EXPECT_EQ(whole["layers"][0].at("count"), 2000);
    EXPECT_FALSE(whole["layers"][0].contains("source_count"));
    EXPECT_EQ(whole.at("options"), (json{{"max_points", nullptr}}));
    // The anchor comes from the layer's bounds, not from the points kept, so thinning leaves it
    // unchanged.
    EXPECT_EQ(whole["layers"][0].at("anchor_m"), entry.at("anchor_m"));
    // The budget is part of the fingerprint: the whole run could not take the thinned entry, while
    // the same budget again is reused.
    EXPECT_EQ(transferOk(dir / "revs" / "again", "Reused 1/1\n", {"--max-points", "500"}).at("layers"),
              thinned.at("layers"));
    EXPECT_FALSE(fs::exists(dir / "revs" / "again" / "progress.json"));

    const ProcessResult asked = transfer(dir / "revs" / "e57", {"--max-points", "500", "--format", "e57"});
    const ProcessResult fromEnvironment =
        transfer(dir / "revs" / "e57", {"--max-points", "500"}, {{"SELVOX_BRIDGE_TRANSFER", "e57"}});
    for (const ProcessResult& e57 : {asked, fromEnvironment}) {
        EXPECT_EQ(e57.exitCode, 1);
        EXPECT_EQ(e57.err, "--max-points thins native transfers only, not E57 exports\n");
    }
    // Both ways of asking for E57 are refused before the output folder is made.
    EXPECT_FALSE(fs::exists(dir / "revs" / "e57"));
}

TEST_F(Transfer, TheFormatFollowsWhatSelvoxOffers) {
    // An export key of schema 2 makes "auto" fall back to E57 and makes a native transfer fail.
    scenario["state"]["bridge_export_key"]["schema"] = 2;
    startSim();
    EXPECT_EQ(transferOk(dir / "auto", "Exported 1/1\n").at("transfer_format"), "e57");
    expectFailure(dir / "gspc", "Native transfer requires Selvox 1.7.7 or newer", {"--format", "gspc"});
}

TEST_F(Transfer, TheEnvironmentTurnsOnlyAutoIntoE57) {
    startSim();
    EXPECT_EQ(transferOk(dir / "a", "Exported 1/1\n", {"--format", "auto"}, {{"SELVOX_BRIDGE_TRANSFER", "e57"}})
                  .at("transfer_format"),
              "e57");
    EXPECT_EQ(transferOk(dir / "b", "Streamed 1/1\n", {"--format", "gspc"}, {{"SELVOX_BRIDGE_TRANSFER", "e57"}})
                  .at("transfer_format"),
              "gspc-v2");
    // The value "E57" does not turn auto into E57, so this run stays native and reuses run a's...
    // run b's cloud from the cache.
    EXPECT_EQ(transferOk(dir / "c", "Reused 1/1\n", {}, {{"SELVOX_BRIDGE_TRANSFER", "E57"}}).at("transfer_format"),
              "gspc-v2");
}

TEST_F(Transfer, FailuresAreReportedInErrorTxt) {
    const std::string changed = "Selvox project changed during export; repeat with a stable project";
    const std::string noSelection = "Select a cloud layer in Selvox, or choose visible layers";
    struct Case {
        const char* what;
        std::function<void(json& scenario, const std::string& selected)> change;
        std::vector<std::string> arguments;
        std::string message;
    };
    // Each case changes one thing in a fresh copy of the scenario and expects one message. The
    // second argument is the selected layer's id, for cases keyed by layer.
    const std::vector<Case> cases = {
        {"busy", [](json& s, auto&) { s["busy_phases"] = {{"first_calls", 1}}; }, {}, "Selvox is busy or has no project open"},
        {"no project", [](json& s, auto&) { s["state"]["project"] = nullptr; }, {}, "Selvox is busy or has no project open"},
        {"nothing selected", [](json& s, auto&) { s["state"]["selected_layer_id"] = nullptr; }, {}, noSelection},
        {"nothing visible",
         [](json& s, auto&) {
             for (json& layer : s["state"]["layers"])
                 layer.erase("visible");
         },
         {"--scope", "visible"},
         noSelection},
        {"unspecified unit", [](json& s, auto&) { s["state"]["source_unit"] = "source"; }, {}, "Source units are unspecified"},
        {"unknown unit", [](json& s, auto&) { s["state"]["source_unit"] = "MM"; }, {}, "Use source, m, cm, mm or ft for units"},
        {"no export key", [](json& s, auto&) { s["state"].erase("bridge_export_key"); }, {"--format", "gspc"},
         "Native transfer requires Selvox 1.7.7 or newer"},
        {"job failed",
         [](json& s, const std::string& selected) {
             // The job's own error text becomes the run's message.
             s["jobs"] = {{selected, {"running", {{"status", "failed"}, {"error", "Disk full"}}}}};
         },
         {"--format", "e57"},
         "Disk full"},
        {"job cancelled", [](json& s, const std::string& selected) { s["jobs"] = {{selected, {"cancelled"}}}; },
         {"--format", "e57"},
         "Selvox export failed or was cancelled"},
        {"revision changed",
         [](json& s, auto&) { s["changes"] = {{{"from_call", 2}, {"set", {{"meta", {{"revision", 2}}}}}}}; }, {}, changed},
        {"busy at the end", [](json& s, auto&) { s["changes"] = {{{"from_call", 2}, {"set", {{"busy", true}}}}}; }, {}, changed},
        {"display changed",
         [](json& s, auto&) { s["changes"] = {{{"from_call", 2}, {"set", {{"bridge_export_key", {{"gamma", 2.2}}}}}}}; },
         {},
         changed},
        {"project not on disk", [](json& s, auto&) { s["state"]["project"] = "/nonexistent/Site.qmp"; }, {},
         "Unsupported or damaged Quelmar project"},
        {"bad display settings", [](json& s, auto&) { s["state"]["bridge_export_key"]["gamma"] = 0; }, {},
         "Invalid export color settings"},
        {"previous manifest not JSON",
         [](json&, auto&) {},
         {"--previous", (dir / "empty.svxbridge").string()},
         "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
         "unexpected end of input; expected '[', '{', or a literal"},
        {"previous manifest a device", [](json&, auto&) {}, {"--previous", "/dev/null"}, "Cannot read bridge manifest"},
        {"error text with terminal controls",
         [](json& s, auto&) {
             // The error text holds terminal control bytes. The expected message shows each such
             // byte escaped as \xNN, including both bytes of the two-byte sequence at the end.
             s["faults"] = {{{"tool", "selvox_get_state"},
                             {"kind", "reply"},
                             {"reply", {{"ok", false}, {"error", "Disk \x1B[2J\x1B]0;x\x07" "full\r\xC2\x9B"}}}}};
         },
         {},
         "Disk \\x1B[2J\\x1B]0;x\\x07full\\x0D\\xC2\\x9B"},
        {"export key nested 70,000 levels",
         [](json& s, auto&) {
             std::string key = "{\"ok\":true,\"value\":{\"busy\":false,\"bridge_export_key\":{\"x\":";
             // 70,000 nested arrays in a raw reply: parsing stops at a depth limit of 256 instead
             // of recursing through them all.
             key += std::string(70000, '[') + std::string(70000, ']') + "}}}";
             s["faults"] = {{{"tool", "selvox_get_state"}, {"kind", "raw"}, {"text", key}}};
         },
         {},
         "[json.exception.parse_error.101] parse error at line 1, column 312: syntax error while parsing value - "
         "nesting deeper than 256 levels"},
        {"error reply",
         [](json& s, auto&) {
             s["faults"] = {{{"tool", "selvox_get_state"},
                             {"kind", "reply"},
                             {"reply", {{"ok", false}, {"error", "Project is locked"}, {"details", {{"code", "LOCKED"}}}}}}};
         },
         {},
         "Project is locked"},
    };
    // An empty file for the case whose previous manifest is not JSON.
    writeFile(dir / "empty.svxbridge", "");
    const json original = scenario;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the unchanged scenario.
        scenario = original;
        c.change(scenario, id(2));
        startSim();
        expectFailure(dir / c.what, c.message, c.arguments);
        // Stops this case's simulator so the next case does not see two windows.
        sims.clear();
    }
}

TEST_F(Transfer, FilesWrittenBeforeALateFailureStay) {
    // The revision changes after the first call, so the cloud is written before the final check
    // fails the run.
    scenario["changes"] = {{{"from_call", 2}, {"set", {{"meta", {{"revision", 2}}}}}}};
    startSim();
    expectFailure(dir / "rev", "Selvox project changed during export; repeat with a stable project");
    // The cloud streamed before the failure keeps its full size; only the manifest is missing.
    EXPECT_EQ(fs::file_size(dir / "rev" / "cloud-1.gspc"), 32 + 15 * project.clouds[1].count);
}

TEST_F(Transfer, ALayerWhoseCountDiffersFromStorageIsNotWritten) {
    // The reported count is one more than the stored cloud holds, so the layer must not be written
    // at all.
    scenario["state"]["layers"][1]["count"] = project.clouds[1].count + 1;
    startSim();
    expectFailure(dir / "rev", "Source layer changed during transfer");
    EXPECT_FALSE(fs::exists(dir / "rev" / "cloud-1.gspc"));
}

TEST_F(Transfer, APidChoosesAmongSeveralWindows) {
    startSim();
    const selvox_sim::Process& second = startSim();
    // Two simulators are running, so a run without --pid cannot pick a window.
    expectFailure(dir / "rev1", "More than one Selvox window: specify --pid or leave only the intended window open");
    EXPECT_EQ(transferOk(dir / "rev2", "Streamed 1/1\n", {"--pid", std::to_string(second.sessionPid())}).at("pid"),
              second.sessionPid());
    expectFailure(dir / "rev3",
                  "Selected Selvox window is no longer available. Refresh selvox_sessions and select a running window.",
                  {"--pid", "1"});
}

fs::path revision(const fs::path& parent, std::size_t i) { return parent / std::string("r").append(std::to_string(i)); }

// Eight concurrent runs of the same two layers must all succeed and leave exactly two valid cache
// entries.
TEST_F(Transfer, EightTransfersAtOnceShareOneCache) {
    startSim();
    std::vector<ProcessResult> results(8);
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < results.size(); ++i)
        runs.emplace_back([&, i] { results[i] = transfer(revision(dir / "revs", i), {"--scope", "visible"}); });
    for (std::thread& run : runs)
        run.join();
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].exitCode, 0) << results[i].err;
        for (const char* file : {"cloud-1.gspc", "cloud-2.gspc"})
            EXPECT_EQ(readFile(revision(dir / "revs", i) / file), readFile(dir / "revs" / "r0" / file));
    }
    std::size_t entries = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir / "revs" / ".selvox-bridge-cache")) {
        ++entries;
        const json record = quelmar::readJsonFile(entry.path() / "complete.json");
        EXPECT_EQ(record.at("bytes"), fs::file_size(entry.path() / "cloud.gspc"));
        // An entry's directory name is the SHA-256 of its record's fingerprint, dumped.
        EXPECT_EQ(quelmar::sha256Hex(record.at("fingerprint").dump()), entry.path().filename().string());
    }
    EXPECT_EQ(entries, 2u);
}

// Export time limits are hours long; the run takes shorter ones from its settings.
TEST_F(Transfer, ExportsThatNeverFinishTimeOut) {
    struct Case {
        json patch;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"jobs", {{"ID", {"running"}}}}}, "Export timed out; inspect Selvox before retrying"},
        {{{"busy_phases", {{"after_export", 1000000}}}}, "Selvox did not become ready"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        json patched = scenario;
        patched.merge_patch(c.patch);
        if (patched.contains("jobs"))
            patched["jobs"] = {{id(2), patched["jobs"]["ID"]}};
        // The swaps let startSim write the patched scenario while the fixture's scenario stays
        // unpatched for the next case.
        std::swap(scenario, patched);
        startSim();
        std::swap(scenario, patched);
        quelmar::BridgeOptions options = inProcessOptions(dir / ("rev-" + std::to_string(sims.size())));
        options.transferFormat = "e57";
        std::ostringstream progress;
        quelmar::TransferSettings settings;
        settings.out = &progress;
        // A 300 ms deadline with 10 ms polls, so each case fails quickly rather than after the
        // default limits.
        settings.exportDeadline = std::chrono::milliseconds(300);
        settings.jobPoll = settings.readyPoll = std::chrono::milliseconds(10);
        try {
            quelmar::runTransfer(options, settings);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.message);
        }
        // Nothing was finished, so no progress line was printed.
        EXPECT_EQ(progress.str(), "");
        sims.clear();
    }
}

// A paint that lands while a cloud is streamed must not leave a cache entry that files the new
// colours under the state from before it: an undo would bring that state back and be served them.
TEST_F(Transfer, AnEditDuringTheStreamKeepsTheCloudOutOfTheCache) {
    const std::string& first = project.clouds[0].id;
    // A green paint before the run; the fingerprint of cloud 1 is taken in this state.
    writer::appendPointOperation(project.projectFile, first, writer::spherePaint({400, 300, 150}, 250, writer::rgba(0, 255, 0)));
    startSim();
    quelmar::BridgeOptions options = inProcessOptions(dir / "revs" / "r1");
    options.scope = "visible";
    std::ostringstream progress;
    quelmar::TransferSettings settings;
    settings.out = &progress;
    int calls = 0;
    // Runs before each cloud is written. On the first call it adds a blue paint, so cloud 1 is
    // streamed after an edit its fingerprint does not include.
    settings.beforeCloudWritten = [&] {
        if (calls++ == 0)
            writer::appendPointOperation(project.projectFile, first,
                                         writer::spherePaint({400, 300, 150}, 250, writer::rgba(0, 0, 255)));
    };
    quelmar::runTransfer(options, settings);
    // Called once per visible layer.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(progress.str(), "Streamed 1/2\nStreamed 2/2\n" + (options.outputDirectory / "bridge.svxbridge").string() + "\n");

    // Back in the state the first cloud's fingerprint was taken in: its colours must be made anew.
    writer::undoLastPaint(project.projectFile, first);
    transferOk(dir / "revs" / "r2", "Streamed 1/2\nReused 2/2\n", {"--scope", "visible"});
    EXPECT_TRUE(readFile(dir / "revs" / "r2" / "cloud-1.gspc") != readFile(dir / "revs" / "r1" / "cloud-1.gspc"))
        << "the first revision's cloud shows the paint that was taken back";
}

TEST_F(Transfer, ATrailingSeparatorNamesTheSameNewDirectory) {
    startSim();
    const fs::path output = dir / "rev-slash";
    // The output path ends in "//"; the printed manifest path and the files use the plain folder.
    const ProcessResult result = transfer(output.string() + "//", {"--scope", "visible"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Streamed 1/2\nStreamed 2/2\n" + (output / "bridge.svxbridge").string() + "\n");
    EXPECT_TRUE(fs::exists(output / "cloud-2.gspc"));
}

// Paths travel as UTF-8 through the command line, the manifest and the project's location.
TEST_F(Transfer, NonAsciiProjectAndRevisionPathsAreKeptByteForByte) {
    const fs::path plain = dir / "plain";
    startSim();
    transferOk(plain, "Streamed 1/2\nStreamed 2/2\n", {"--scope", "visible"});
    sims.clear();

    // Czech letters, a dash and an emoji test that non-ASCII paths survive.
    const fs::path place = dir / "Přízemí – Zürich 🏗";
    fs::create_directories(place);
    fs::rename(project.projectFile, place / "Site.qmp");
    // The project's data folder moves with it, so the project still opens at its new place.
    fs::rename(project.projectFile.parent_path() / "Site_data", place / "Site_data");
    scenario["state"]["project"] = (place / "Site.qmp").string();
    startSim();
    const fs::path revision = place / "balíček" / "revize-1";
    const json manifest = transferOk(revision, "Streamed 1/2\nStreamed 2/2\n", {"--scope", "visible"});
    EXPECT_EQ(manifest.at("project"), (place / "Site.qmp").string());
    for (const char* file : {"cloud-1.gspc", "cloud-2.gspc"})
        EXPECT_EQ(readFile(revision / file), readFile(plain / file)) << file;
}

} // namespace

namespace {

// Cache entries beside the revision directories that a later transfer would take.
std::size_t validCacheEntries(const fs::path& parent) {
    std::size_t valid = 0;
    std::error_code code;
    for (const fs::directory_entry& entry : fs::directory_iterator(parent / ".selvox-bridge-cache", code)) {
        try {
            const json record = quelmar::readJsonFile(entry.path() / "complete.json");
            if (record.at("bytes").get<std::uintmax_t>() == fs::file_size(entry.path() / "cloud.gspc"))
                ++valid;
        } catch (const std::exception&) {
        }
    }
    return valid;
}

#ifndef _WIN32
// The bridge run with the size of every file it writes limited, as on a full disk; the limit's
// signal is ignored so that writes fail instead.
ProcessResult transferWithFileLimit(const fs::path& sessions, const fs::path& output, int kibibytes,
                                    const std::string& localAppData) {
    // The shell ignores SIGXFSZ, limits file size in KiB, then execs the bridge; the program path
    // becomes $0 and the rest its arguments.
    return testing_support::runProcess(
        "/bin/bash",
        {"-c", "trap '' XFSZ; ulimit -f " + std::to_string(kibibytes) + "; exec \"$0\" \"$@\"", BRIDGE_PROGRAM,
         "--output", output.string(), "--session-dir", sessions.string(), "--scope", "visible"},
        {{"LOCALAPPDATA", localAppData}, {"SELVOX_BRIDGE_TRANSFER", std::nullopt}});
}

#endif

// Selvox is killed once it has logged the state call, whose answer it holds back for longer than
// the test waits for the log line: the bridge is waiting for that answer when the pipe closes.
TEST_F(Transfer, SelvoxKilledDuringACallEndsTheRunWithNothingCommitted) {
    // The first state call is answered only after 60 s, far longer than the 30 s the killer waits.
    scenario["faults"] = {{{"tool", "selvox_get_state"}, {"call", 1}, {"kind", "delay"}, {"ms", 60000}}};
    selvox_sim::Process& sim = startSim();
    bool callSeen = false;
    std::thread killer([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Polls the log until the state call appears or 30 s pass; the simulator is killed either
        // way.
        while (!(callSeen = !requestsFor("selvox_get_state").empty()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sim.kill();
    });
    const ProcessResult result = transfer(dir / "revs" / "r1", {"--scope", "visible"});
    killer.join();
    ASSERT_TRUE(callSeen) << "the bridge never called selvox_get_state";
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "Selvox pipe closed\n");
    EXPECT_EQ(readFile(dir / "revs" / "r1" / "error.txt"), "Selvox pipe closed");
    EXPECT_FALSE(fs::exists(dir / "revs" / "r1" / "bridge.svxbridge"));
    EXPECT_EQ(validCacheEntries(dir / "revs"), 0u);
}

TEST_F(Transfer, AStalledPipeTimesOutWithNothingCommitted) {
    // The first state call is never answered, so only the 500 ms I/O wait ends the run.
    scenario["faults"] = {{{"tool", "selvox_get_state"}, {"call", 1}, {"kind", "no_reply"}}};
    startSim();
    quelmar::BridgeOptions options = inProcessOptions(dir / "revs" / "r1");
    options.scope = "visible";
    std::ostringstream progress;
    quelmar::TransferSettings settings;
    settings.out = &progress;
    settings.timeouts.ioWait = std::chrono::milliseconds(500);
    try {
        quelmar::runTransfer(options, settings);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Selvox IPC timed out; inspect application state before retrying");
    }
    EXPECT_EQ(progress.str(), "");
    EXPECT_FALSE(fs::exists(options.outputDirectory / "bridge.svxbridge"));
    EXPECT_EQ(validCacheEntries(dir / "revs"), 0u);
}

TEST_F(Transfer, APipeServedByAnotherProcessIsRefused) {
    // The simulator claims a sleeping child's pid, so the pipe's server is not the process the
    // session names.
    testing_support::SleepingChild window;
    const fs::path file = dir / "scenario-impostor.json";
    writeFile(file, scenario.dump());
    sims.push_back(std::make_unique<selvox_sim::Process>(
        selvox_sim::Options{SELVOX_SIM, dir / "sessions", file, dir / "requests.log", window.pid()}));
    expectFailure(dir / "revs" / "r1", "Selvox pipe process identity mismatch", {"--scope", "visible"});
    EXPECT_EQ(validCacheEntries(dir / "revs"), 0u);
}

#ifndef _WIN32
// A full disk is made with a shell's file-size limit.
TEST_F(Transfer, AFullDiskFailsTheCloudOrTheManifestWithNothingCommitted) {
    // Long layer names make a manifest larger than the project database's shared-memory file.
    for (json& layer : scenario["state"]["layers"])
        layer["name"] = std::string(30000, 'n');
    startSim();
    // 40 KiB: room for SQLite's files, not for the first cloud of 3,000 points.
    ProcessResult result = transferWithFileLimit(dir / "sessions", dir / "revs" / "r1", 40, dir.path().string());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "Cannot write native cloud (disk full?)\n");
    EXPECT_EQ(readFile(dir / "revs" / "r1" / "error.txt"), "Cannot write native cloud (disk full?)");
    EXPECT_FALSE(fs::exists(dir / "revs" / "r1" / "bridge.svxbridge"));
    EXPECT_EQ(validCacheEntries(dir / "revs"), 0u);

    // With the clouds in the cache nothing but the manifest is written, and it does not fit.
    transferOk(dir / "revs" / "r2", "Streamed 1/2\nStreamed 2/2\n", {"--scope", "visible"});
    ASSERT_GT(fs::file_size(dir / "revs" / "r2" / "bridge.svxbridge"), 48u * 1024);
    // Every cloud links from the cache, and the manifest alone exceeds 48 KiB.
    result = transferWithFileLimit(dir / "sessions", dir / "revs" / "r3", 48, dir.path().string());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "Cannot write bridge manifest\n");
    EXPECT_EQ(readFile(dir / "revs" / "r3" / "error.txt"), "Cannot write bridge manifest");
    EXPECT_FALSE(fs::exists(dir / "revs" / "r3" / "bridge.svxbridge"));
    EXPECT_EQ(validCacheEntries(dir / "revs"), 2u) << "the entries of the complete transfer stay valid";
}
#endif

} // namespace
