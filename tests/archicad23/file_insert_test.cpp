// Inserting point files (menu 7) and refreshing what they made, with a stand-in bridge beside a
// copy of the module that records its arguments, shows a progress file and hands back a package
// the test prepared: where the package goes, the file mode's command line, the origin shift of far
// clouds and its reuse, the report, failures and an older host.
#include "addon_harness.h"

#include "archicad23/host/host_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using addon_testing::errors;
using addon_testing::linkOf;
using addon_testing::runHost;
using nlohmann::json;

// The stand-in shows a half-written progress file and then a whole one, each until the add-on has
// read it: after two more of the host's polls, one of them began after the file was written.
constexpr const char* kStandIn = R"sh(#!/bin/sh
printf '%s\n' "$@" >> "$STAND_IN_LOG"
echo "--end--" >> "$STAND_IN_LOG"
out="$3"
mkdir "$out" || exit 1
case "$STAND_IN_MODE" in
  fail) printf 'E57: Bad checksum | page 3 of scan.e57' > "$out/error.txt"; exit 1 ;;
  sleep) : > "$STAND_IN_LOG.started"; exec sleep 60 ;;
esac
polls() { cat "$STAND_IN_POLLS" 2>/dev/null | wc -l; }
await_two_polls() {
  target=$(( $(polls) + 2 )) waited=0
  while [ "$(polls)" -lt "$target" ] && [ "$waited" -lt 3000 ]; do sleep 0.01; waited=$((waited + 1)); done
}
printf '{"done":' > "$out/progress.json"
await_two_polls
printf '{"done":400,"layer":1,"layer_done":400,"layer_total":1000,"layers":1,"pass":2,"total":1000}' > "$out/progress.json"
await_two_polls
cp "$STAND_IN_PACKAGE"/* "$out"/
rm "$out/progress.json"
exit 0
)sh";

const std::string kTitle = "Selvox: přenos mračna do Archicadu";

class FileInsert : public ::testing::Test {
protected:
    void SetUp() override {
        module = addon_testing::moduleCopyIn(dir / "addon");
        testing_support::writeFile(dir / "addon" / "selvox_archicad_bridge", kStandIn);
        fs::permissions(dir / "addon" / "selvox_archicad_bridge", fs::perms::owner_all);
        fs::create_directories(dir / "data");
        testing_support::writeFile(scan, "points");
    }

    // The package the stand-in hands back: one layer at the anchor, made from the scan.
    void preparePackage(const std::array<double, 3>& anchor, bool fromFiles = true) {
        fs::remove_all(dir / "package");
        const fs::path manifestPath = addon_testing::writeNativePackage(dir / "package", {anchor}, 10);
        json manifest = json::parse(testing_support::readFile(manifestPath));
        json& layer = manifest["layers"][0];
        layer["source_count"] = 250;
        layer["spacing_m"] = 0.005;
        layer["color"] = "intensity";
        layer["source"] = scan.string();
        layer["source_layer"] = 0;
        manifest["source"] = "files";
        manifest["project"] = nullptr;
        manifest["options"] = {{"unit_scale", 0.001}, {"max_points", 30000000}, {"spacing", nullptr}};
        manifest["sources"] = json::array({{{"path", scan.string()}, {"size", 6}, {"mtime", 1}, {"layers", 1}}});
        manifest["warnings"] = json::array({"scan.laz: 3 points without colour"});
        if (!fromFiles)
            for (const char* name : {"source", "options", "sources", "warnings"})
                manifest.erase(name);
        testing_support::writeFile(manifestPath, manifest.dump(2));
    }

    // Places one cloud at the anchor: from the scan through the bridge (menu 7), or as a prepared
    // package that Selvox made (menu 4).
    json insertCloud(const json& state, const std::array<double, 3>& anchor, bool fromFiles) {
        preparePackage(anchor, fromFiles);
        const fs::path chosen = fromFiles ? scan : dir / "package" / "bridge.svxbridge";
        return run(state, json::array({{{"dialog", chosen.string()}}, {{"menu", fromFiles ? 7 : 4}}}));
    }

    json run(const json& state, const json& script, const std::string& mode = "ok") {
        json steps = json::array({{{"record_polls", (dir / "polls.log").string()}}});
        steps.insert(steps.end(), script.begin(), script.end());
        return runHost(dir.path(), state, steps, module,
                       {{"STAND_IN_MODE", mode},
                        {"STAND_IN_LOG", (dir / "arguments.log").string()},
                        {"STAND_IN_POLLS", (dir / "polls.log").string()},
                        {"STAND_IN_PACKAGE", (dir / "package").string()}});
    }

    json insert(const json& state = json::object(), const std::string& mode = "ok") {
        return run(state, json::array({{{"dialog", scan.string()}}, {{"menu", 7}}}), mode);
    }

    // The arguments of each run of the bridge.
    std::vector<std::vector<std::string>> runs() const {
        std::vector<std::vector<std::string>> all(1);
        std::istringstream in(fs::exists(dir / "arguments.log") ? testing_support::readFile(dir / "arguments.log") : "");
        for (std::string line; std::getline(in, line);) {
            if (line == "--end--")
                all.emplace_back();
            else
                all.back().push_back(line);
        }
        all.pop_back();
        return all;
    }

    testing_support::TempDir dir;
    fs::path module;
    fs::path scan = dir / "data" / "scan.laz";
};

std::vector<std::string> reportOf(const json& state) {
    return state.at("report").get<std::vector<std::string>>();
}

TEST_F(FileInsert, AFileBecomesAPackageBesideItAndTheObjectReportsWhatWasRead) {
    preparePackage({10, 20, 3});
    const json state = insert();
    EXPECT_EQ(errors(state), std::vector<std::string>{});

    const auto bridgeRuns = runs();
    ASSERT_EQ(bridgeRuns.size(), 1u);
    const std::vector<std::string>& args = bridgeRuns[0];
    ASSERT_EQ(args.size(), 7u);
    EXPECT_EQ(args[0], "--import-files");
    EXPECT_EQ(args[1], "--output");
    EXPECT_TRUE(args[2].starts_with((dir / "data" / "scan-").string())) << args[2];
    EXPECT_EQ(args[2].size(), (dir / "data" / "scan-").string().size() + 36) << "a GUID ends the revision";
    EXPECT_EQ(std::vector<std::string>(args.begin() + 3, args.end()),
              (std::vector<std::string>{"--max-points", "30000000", "--", scan.string()}));

    ASSERT_EQ(state.at("elements").size(), 1u);
    const json& element = state.at("elements")[0];
    EXPECT_EQ(element.at("x"), 10);
    EXPECT_EQ(element.at("y"), 20);
    EXPECT_EQ(element.at("elevation"), 3);
    const json link = linkOf(element);
    EXPECT_EQ(link.at("manifest"), args[2] + "/bridge.svxbridge");
    EXPECT_EQ(link.at("origin_shift_m"), json::array({0, 0, 0})) << "a cloud near the origin is not shifted";
    EXPECT_EQ(state.at("project_data"), json::object());

    const std::vector<std::string> lines = {
        "Selvox Bridge: point cloud inserted in the native floor plan and 3D model.",
        "Selvox Bridge: Sken: 10 z 250 bodů, rozestup 5 mm, barvy z intenzity",
        "Selvox Bridge: upozornění: scan.laz: 3 points without colour",
        "Selvox Bridge: souřadnice souborů v jednotkách milimetry, 0.001 m"};
    EXPECT_EQ(reportOf(state), lines);
    ASSERT_EQ(state.at("message_boxes").size(), 1u);
    EXPECT_EQ(state.at("message_boxes")[0],
              (json{{"title", "Selvox Bridge"}, {"icon", "information"}, {"text", lines[1] + "\n" + lines[2] + "\n" + lines[3]}}));

    // The half-written first progress file is passed over; the whole one is shown once.
    EXPECT_EQ(state.at("process_windows"),
              json::array({{{"title", kTitle},
                            {"cancelled", false},
                            {"progress", json::array({{{"done", 400}, {"total", 1000}, {"text", "Vrstva 1 z 1, průchod 2"}}})}}}));
}

TEST_F(FileInsert, AFarCloudIsShiftedByWholeKilometresAndLaterInsertsAndRefreshesKeepTheShift) {
    preparePackage({4999600.25, 5400300.5, 180});
    const json first = insert();
    EXPECT_EQ(errors(first), std::vector<std::string>{});
    ASSERT_EQ(first.at("elements").size(), 1u);
    const json& placed = first.at("elements")[0];
    EXPECT_EQ(placed.at("x"), -399.75);
    EXPECT_EQ(placed.at("y"), 300.5);
    EXPECT_EQ(placed.at("elevation"), 180) << "heights above sea level are not shifted";
    const json shift = json::array({5000000, 5400000, 0});
    EXPECT_EQ(linkOf(placed).at("origin_shift_m"), shift);
    EXPECT_EQ(linkOf(placed).at("anchor_m"), json::array({4999600.25, 5400300.5, 180}));
    EXPECT_EQ(json::parse(first.at("project_data").at("selvox-origin-shift").get<std::string>()),
              (json{{"origin_shift_m", shift}, {"objects", {placed.at("guid")}}}));
    EXPECT_EQ(reportOf(first).back(),
              "Selvox Bridge: posun počátku 5000000, 5400000, 0 m (souřadnice mračna minus posun = poloha v projektu)");

    // A second far cloud, whose own rounding would give another shift, lines up with the first.
    preparePackage({5003600, 5401000.5, 200});
    const json second = insert(first);
    EXPECT_EQ(errors(second), std::vector<std::string>{});
    ASSERT_EQ(second.at("elements").size(), 2u);
    const json& added = second.at("elements")[1];
    EXPECT_EQ(added.at("x"), 3600);
    EXPECT_EQ(added.at("y"), 1000.5);
    EXPECT_EQ(linkOf(added).at("origin_shift_m"), shift);

    // A refresh of the first object makes its package again from the recorded files and options,
    // beside the old revision, and leaves the object and its shift where they were.
    const std::string guid = placed.at("guid").get<std::string>();
    const json refreshed = run(second, json::array({{{"select", {guid}}}, {{"menu", 3}}}));
    EXPECT_EQ(errors(refreshed), std::vector<std::string>{});
    const auto bridgeRuns = runs();
    ASSERT_EQ(bridgeRuns.size(), 3u);
    const std::vector<std::string>& args = bridgeRuns[2];
    const std::string oldRevision = fs::path(linkOf(placed).at("manifest").get<std::string>()).parent_path().string();
    ASSERT_EQ(args.size(), 9u);
    EXPECT_EQ(args[0], "--import-files");
    EXPECT_TRUE(args[2].starts_with(oldRevision + "-refresh-")) << args[2];
    EXPECT_EQ(std::vector<std::string>(args.begin() + 3, args.end()),
              (std::vector<std::string>{"--unit-scale", "0.001", "--max-points", "30000000", "--", scan.string()}));
    const json& after = refreshed.at("elements")[0];
    EXPECT_EQ(after.at("x"), -399.75);
    EXPECT_EQ(linkOf(after).at("origin_shift_m"), shift);
    EXPECT_EQ(linkOf(after).at("anchor_m"), json::array({4999600.25, 5400300.5, 180}));
    EXPECT_EQ(linkOf(after).at("manifest"), args[2] + "/bridge.svxbridge");

    // The cut settings rebuild the object from its package as it is, shift and all.
    const json rebuilt = run(refreshed, json::array({{{"select", {guid}}}, {{"menu", 5}}}));
    EXPECT_EQ(errors(rebuilt), std::vector<std::string>{});
    EXPECT_EQ(runs().size(), 3u) << "no bridge run";
    EXPECT_EQ(linkOf(rebuilt.at("elements")[0]).at("origin_shift_m"), shift);
    EXPECT_EQ(rebuilt.at("elements")[0].at("x"), -399.75);
}

TEST_F(FileInsert, WhereTheFilesFolderCannotBeWrittenTheUserChoosesThePlace) {
    preparePackage({10, 20, 3});
    // A folder that cannot be made below a plain file, whoever runs the test.
    testing_support::writeFile(dir / "blocked", "a file, not a folder");
    scan = dir / "blocked" / "scan.xyz";
    const json cancelled = insert();
    EXPECT_EQ(errors(cancelled), std::vector<std::string>{});
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(cancelled.at("elements"), json::array());
    ASSERT_EQ(cancelled.at("message_boxes").size(), 1u);
    EXPECT_EQ(cancelled.at("message_boxes")[0].at("text"),
              "Do složky se souborem nelze zapisovat:\n" + (dir / "blocked").string() +
                  "\n\nVyberte, kam uložit balík Selvox Bridge.");
    ASSERT_EQ(cancelled.at("dialogs").size(), 2u);
    EXPECT_EQ(cancelled.at("dialogs")[1].at("kind"), "save");

    fs::create_directories(dir / "out");
    const json placed = run(json::object(), json::array({{{"dialog", scan.string()}},
                                                         {{"dialog", (dir / "out" / "site.svxbridge").string()}},
                                                         {{"menu", 7}}}));
    EXPECT_EQ(errors(placed), std::vector<std::string>{});
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_TRUE(runs()[0].at(2).starts_with((dir / "out" / "site-").string())) << runs()[0].at(2);
    EXPECT_EQ(placed.at("elements").size(), 1u);
}

// A run that fails or is cancelled leaves nothing beside the scan: the revision folder the add-on
// named for the run goes once the bridge has exited, and nothing else there is touched.
TEST_F(FileInsert, AFailedOrCancelledRunLeavesNoPartialPackageBesideTheFile) {
    struct Case {
        const char* name;
        std::string mode;
        json before;
        std::string error;
        bool cancelled;
    };
    const fs::path started = dir / "arguments.log.started";
    const Case cases[] = {
        {"failed", "fail", json::array(), "E57: Bad checksum | page 3 of scan.e57", false},
        {"cancelled", "sleep", json::array({{{"cancel_process_when_exists", started.string()}}}),
         "Point file import cancelled.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        preparePackage({10, 20, 3});
        fs::remove(dir / "arguments.log");
        fs::remove(started);
        fs::create_directories(dir / "data" / "scan-mine");
        json script = c.before;
        script.insert(script.end(), {{{"dialog", scan.string()}}, {{"menu", 7}}});
        const json state = run(json::object(), script, c.mode);
        EXPECT_EQ(errors(state), std::vector<std::string>{c.error});
        EXPECT_EQ(state.at("process_windows"), json::array({{{"title", kTitle}, {"cancelled", c.cancelled}}}));
        EXPECT_EQ(state.at("elements"), json::array());
        ASSERT_EQ(runs().size(), 1u);
        EXPECT_FALSE(fs::exists(runs()[0].at(2))) << "the partial package is removed";
        std::vector<std::string> left;
        for (const fs::directory_entry& entry : fs::directory_iterator(dir / "data"))
            left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"scan-mine", "scan.laz"})) << "the user's files stay";
    }
}

// A layer so wide that its file is probably not in metres: the user is asked for the unit, in
// steps of three buttons, and a unit chosen reads the file again with it into a new revision that
// replaces the first. Closing the dialog keeps metres; an older host cannot ask, and keeps them.
TEST_F(FileInsert, ALayerInDoubtOfItsUnitIsReadAgainInTheUnitTheUserChooses) {
    struct Case {
        const char* name;
        std::vector<int> answers;
        std::size_t questions;
        std::optional<std::string> unitScale; // of the second run; none when there is no second
        json state = json::object();
    };
    const Case cases[] = {
        {"closed", {}, 1, std::nullopt},
        {"millimetres", {1}, 1, "0.001"},
        {"centimetres", {3, 1}, 2, "0.01"},
        {"metres after all", {3, 2}, 2, std::nullopt},
        {"feet", {3, 3, 1}, 3, "0.30480000000000002"},
        {"US survey feet", {3, 3, 3}, 3, "0.30480060960121919"},
        {"older host", {}, 0, std::nullopt, json{{"host_table_ends_at", "projectDataSet"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        preparePackage({10, 20, 3});
        json manifest = json::parse(testing_support::readFile(dir / "package" / "bridge.svxbridge"));
        manifest["layers"][0]["unit_in_doubt"] = true;
        manifest["layers"][0]["bounds"] = {{"min", {-2617.2, 0, 0}}, {"max", {2617.2, 10, 2}}};
        testing_support::writeFile(dir / "package" / "bridge.svxbridge", manifest.dump());
        fs::remove(dir / "arguments.log");
        json script = json::array();
        for (const int answer : c.answers)
            script.push_back({{"answer", answer}});
        script.insert(script.end(), {{{"dialog", scan.string()}}, {{"menu", 7}}});
        const json state = run(c.state, script);
        EXPECT_EQ(errors(state), std::vector<std::string>{});

        const json questions = state.value("questions", json::array());
        ASSERT_EQ(questions.size(), c.questions);
        if (!questions.empty()) {
            EXPECT_EQ(questions[0].at("answers"), json::array({"Milimetry", "Metry", "Jiná jednotka…"}));
            EXPECT_TRUE(questions[0].at("text").get<std::string>().starts_with("Vrstva „Sken“ má na šířku 5234 m"))
                << questions[0].at("text");
        }
        const auto bridgeRuns = runs();
        ASSERT_EQ(bridgeRuns.size(), c.unitScale ? 2u : 1u);
        const std::string placedFrom = bridgeRuns.back().at(2);
        if (c.unitScale) {
            EXPECT_EQ(std::vector<std::string>(bridgeRuns[1].begin() + 3, bridgeRuns[1].end()),
                      (std::vector<std::string>{"--unit-scale", *c.unitScale, "--max-points", "30000000", "--",
                                                scan.string()}));
            EXPECT_FALSE(fs::exists(bridgeRuns[0].at(2))) << "the revision read in metres is gone";
        }
        ASSERT_EQ(state.at("elements").size(), 1u);
        EXPECT_EQ(linkOf(state.at("elements")[0]).at("manifest"), placedFrom + "/bridge.svxbridge");
        EXPECT_TRUE(fs::exists(placedFrom));
    }
}

// A host from before the progress bar and the project data: the transfer shows no progress, and a
// far cloud is placed with its own shift, kept on the object only.
TEST_F(FileInsert, AnOlderHostShowsNoProgressAndStillPlacesAFarCloud) {
    preparePackage({4999600.25, 5400300.5, 180});
    const json state = insert(json{{"host_table_ends_at", "fileDialog"}});
    EXPECT_EQ(errors(state), std::vector<std::string>{});
    EXPECT_EQ(state.at("process_windows"), json::array({{{"title", kTitle}, {"cancelled", false}}}));
    EXPECT_EQ(state.at("project_data"), json::object());
    ASSERT_EQ(state.at("elements").size(), 1u);
    EXPECT_EQ(state.at("elements")[0].at("x"), -399.75);
    EXPECT_EQ(linkOf(state.at("elements")[0]).at("origin_shift_m"), json::array({5000000, 5400000, 0}));
}

// Archicad's own "not supported" (APIERR_NOTSUPPORTED) from the project data is a host failure
// like any other, never taken for an older host that has no project data: the far cloud is not
// placed with a shift that the project would not keep.
TEST_F(FileInsert, AProjectDataFailureOfTheHostStopsTheInsert) {
    constexpr SvxError kArchicadNotSupported = static_cast<SvxError>(0x81060387u);
    struct Case {
        const char* operation;
        std::string error;
    };
    const std::string code = " (Archicad error " + std::to_string(kArchicadNotSupported) + ")";
    const Case cases[] = {
        {"projectDataGet", "Read Selvox origin shift" + code},
        {"projectDataSet", "Place Selvox object" + code},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        preparePackage({4999600.25, 5400300.5, 180});
        const json fault = {{"operation", c.operation}, {"code", kArchicadNotSupported}};
        const json state =
            run(json::object(), json::array({{{"fail", fault}}, {{"dialog", scan.string()}}, {{"menu", 7}}}));
        EXPECT_EQ(errors(state), std::vector<std::string>{c.error});
        EXPECT_EQ(state.at("elements"), json::array());
        EXPECT_EQ(state.at("project_data"), json::object());
    }
}

// One rule for every source: a far cloud is placed with the project's shift, whichever kind came
// first; a Selvox cloud near the origin is placed as it lies, with no shift at all.
TEST_F(FileInsert, AFarCloudTakesTheProjectsShiftWhateverItsSource) {
    struct Case {
        const char* name;
        bool firstFromFiles;
        bool secondFromFiles;
    };
    const Case cases[] = {
        {"point file, then a Selvox package", true, false},
        {"Selvox package, then a point file", false, true},
        {"two Selvox packages", false, false},
    };
    const json shift = json::array({5000000, 5400000, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json first = insertCloud(json::object(), {4999600.25, 5400300.5, 180}, c.firstFromFiles);
        EXPECT_EQ(errors(first), std::vector<std::string>{});
        ASSERT_EQ(first.at("elements").size(), 1u);
        EXPECT_EQ(first.at("elements")[0].at("x"), -399.75);
        EXPECT_EQ(first.at("elements")[0].at("elevation"), 180);
        EXPECT_EQ(linkOf(first.at("elements")[0]).at("origin_shift_m"), shift);
        const json second = insertCloud(first, {5003600, 5401000.5, 200}, c.secondFromFiles);
        EXPECT_EQ(errors(second), std::vector<std::string>{});
        ASSERT_EQ(second.at("elements").size(), 2u);
        EXPECT_EQ(second.at("elements")[1].at("x"), 3600);
        EXPECT_EQ(second.at("elements")[1].at("y"), 1000.5);
        EXPECT_EQ(linkOf(second.at("elements")[1]).at("origin_shift_m"), shift);
    }

    const json near = insertCloud(json::object(), {10, 20, 3}, false);
    EXPECT_EQ(errors(near), std::vector<std::string>{});
    ASSERT_EQ(near.at("elements").size(), 1u);
    EXPECT_EQ(near.at("elements")[0].at("x"), 10);
    EXPECT_FALSE(linkOf(near.at("elements")[0]).contains("origin_shift_m"));
    EXPECT_EQ(near.at("project_data"), json::object());
}

// What the package says it was made from decides how a shifted object is refreshed: a far Selvox
// cloud is transferred again from Selvox, not made from files it never had.
TEST_F(FileInsert, AFarSelvoxCloudIsRefreshedFromSelvox) {
    const json placed = insertCloud(json::object(), {4999600.25, 5400300.5, 180}, false);
    ASSERT_EQ(placed.at("elements").size(), 1u);
    run(placed, json::array({{{"select", {placed.at("elements")[0].at("guid")}}}, {{"menu", 3}}}));
    const auto bridgeRuns = runs();
    ASSERT_EQ(bridgeRuns.size(), 1u);
    const std::vector<std::string>& args = bridgeRuns[0];
    ASSERT_GE(args.size(), 6u);
    EXPECT_EQ(args[0], "--output");
    EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.begin() + 6),
              (std::vector<std::string>{"--scope", "selected", "--previous", (dir / "package" / "bridge.svxbridge").string()}));
}

std::string storedShift(const json& state) {
    return state.at("project_data").value("selvox-origin-shift", std::string());
}

std::string aboutText(const json& state) {
    return state.at("message_boxes").back().at("text").get<std::string>();
}

// The About box shows the project's shift; it can be reset (menu 8) only once no object placed
// with it is left, and the next far cloud then sets a new one.
TEST_F(FileInsert, TheProjectsShiftIsShownAndResetOnlyWhenNoObjectUsesIt) {
    const std::string line = "Posun počátku projektu: 5000000, 5400000, 0 m";
    json state = insertCloud(json::object(), {4999600.25, 5400300.5, 180}, true);
    ASSERT_EQ(state.at("elements").size(), 1u);
    const std::string guid = state.at("elements")[0].at("guid");
    state = run(state, json::array({{{"menu", 6}}}));
    EXPECT_NE(aboutText(state).find(line), std::string::npos) << aboutText(state);

    const std::string stored = storedShift(state);
    state = run(state, json::array({{{"menu", 8}}}));
    EXPECT_EQ(storedShift(state), stored) << "an object still uses the shift";
    EXPECT_EQ(errors(state), std::vector<std::string>{});
    EXPECT_NE(aboutText(state).find("používá objektů: 1"), std::string::npos) << aboutText(state);

    // A moved object keeps its shift and still counts; the object deleted, the shift can go.
    state = run(state, json::array({{{"move", {{"element", guid}, {"x", 5.0}}}}, {{"menu", 8}}}));
    EXPECT_EQ(storedShift(state), stored);
    state["elements"] = json::array();
    state = run(state, json::array({{{"menu", 8}}, {{"menu", 6}}}));
    EXPECT_EQ(errors(state), std::vector<std::string>{});
    EXPECT_EQ(json::parse(storedShift(state)), (json{{"origin_shift_m", nullptr}}));
    EXPECT_EQ(state.at("undo").back(), "Selvox: zrušit posun počátku");
    EXPECT_EQ(aboutText(state).find("Posun počátku projektu"), std::string::npos) << aboutText(state);

    state = insertCloud(state, {5003600, 5401000.5, 200}, true);
    EXPECT_EQ(errors(state), std::vector<std::string>{});
    ASSERT_EQ(state.at("elements").size(), 1u);
    EXPECT_EQ(linkOf(state.at("elements")[0]).at("origin_shift_m"), json::array({5004000, 5401000, 0}));

    // A host that cannot hand out the project's data still shows the About box.
    const json fault = {{"operation", "projectDataGet"}, {"code", 0x81060387u}};
    const json failing = run(state, json::array({{{"fail", fault}}, {{"menu", 6}}}));
    EXPECT_EQ(errors(failing), std::vector<std::string>{});
    EXPECT_NE(aboutText(failing).find("nelze přečíst"), std::string::npos) << aboutText(failing);
}

// A stored value the add-on cannot read does not block far inserts: it counts as none, a report
// line says so, and the next far cloud stores its own shift in its place. A value an earlier
// version stored, without its objects, is still the project's shift.
TEST_F(FileInsert, AStoredShiftThatCannotBeReadCountsAsNone) {
    const std::string unreadable = "Selvox Bridge: the origin shift stored in the project cannot be read; it is ignored.";
    struct Case {
        const char* name;
        std::string stored;
        json shift;
        bool reported;
    };
    const Case cases[] = {
        {"not JSON", "{\"origin_shift_m\": [1, 2", {5000000, 5400000, 0}, true},
        {"two numbers", R"({"origin_shift_m": [1000, 2000]})", {5000000, 5400000, 0}, true},
        {"not finite", R"({"origin_shift_m": [1e999, 0, 0]})", {5000000, 5400000, 0}, true},
        {"an earlier version's", R"({"origin_shift_m": [4999000, 5401000, 0]})", {4999000, 5401000, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json before = {{"project_data", {{"selvox-origin-shift", c.stored}}}};
        const json about = run(before, json::array({{{"menu", 6}}}));
        EXPECT_EQ(errors(about), std::vector<std::string>{});
        EXPECT_EQ(aboutText(about).find("nelze přečíst") != std::string::npos, c.reported) << aboutText(about);
        const json state = insertCloud(before, {4999600.25, 5400300.5, 180}, true);
        EXPECT_EQ(errors(state), std::vector<std::string>{});
        ASSERT_EQ(state.at("elements").size(), 1u);
        EXPECT_EQ(linkOf(state.at("elements")[0]).at("origin_shift_m"), c.shift);
        EXPECT_EQ(json::parse(storedShift(state)).at("origin_shift_m"), c.shift);
        const std::vector<std::string> report = reportOf(state);
        EXPECT_EQ(std::count(report.begin(), report.end(), unreadable), c.reported ? 1 : 0);
    }
}

} // namespace
