// Inserting point files end to end: the real module in archicad-sim runs the real bridge program's
// file mode on files the test writes or takes from the shared fixtures.
#include "addon_harness.h"
#include "fixtures.h"
#include "e57_scans.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

namespace fs = std::filesystem;
using addon_testing::errors;
using addon_testing::linkOf;
using addon_testing::runHost;
using nlohmann::json;

// An E57 file of scans, each a square grid of points moved by its pose's translation.
void writeScans(const fs::path& path, const std::vector<std::array<double, 3>>& translations, std::size_t side) {
    std::vector<testing_support::E57ScanPlan> scans;
    for (std::size_t s = 0; s < translations.size(); ++s) {
        testing_support::E57ScanPlan& scan = scans.emplace_back();
        scan.name = "Stanoviště " + std::to_string(s + 1);
        scan.rotation = testing_support::kNoRotation;
        scan.translation = translations[s];
        for (std::size_t i = 0; i < side * side; ++i)
            scan.xyz.push_back({0.01 * static_cast<double>(i % side), 0.01 * static_cast<double>(i / side),
                                0.001 * static_cast<double>(i % 7)});
    }
    testing_support::writeE57Scans(path, scans);
}

// Text of "x y z" lines around a point some 5,000 km from the origin.
std::string farPoints(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += std::to_string(5000123.5 + 0.1 * static_cast<double>(i % 50)) + " " +
                std::to_string(4000456.25 + 0.1 * static_cast<double>(i / 50)) + " 210.5\n";
    return text;
}

class FileInsertBridge : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir / "data"); }

    json insert(const fs::path& file, const json& state = json::object()) {
        return runHost(dir.path(), state, json::array({{{"dialog", file.string()}}, {{"menu", 7}}}));
    }

#ifdef PROGRESS_HOLD
    // As insert, with the bridge held at each progress file until the host has read it, so that
    // the progress it was shown does not depend on the machine's speed.
    json insertHeld(const fs::path& file, const json& state) {
        const fs::path polls = dir / "polls.log";
        const char* preloaded = std::getenv("LD_PRELOAD");
        const char* asan = std::getenv("ASAN_OPTIONS");
        // A sanitized program wants its runtime first among the libraries; here it comes second.
        return runHost(dir.path(), state,
                       json::array({{{"record_polls", polls.string()}}, {{"dialog", file.string()}}, {{"menu", 7}}}),
                       addon_testing::addonModule(),
                       {{"LD_PRELOAD", std::string(PROGRESS_HOLD) + (preloaded ? std::string(":") + preloaded : "")},
                        {"PROGRESS_HOLD_POLLS", polls.string()},
                        {"ASAN_OPTIONS", (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"}});
    }
#endif

    json refresh(const json& state, const std::string& guid) {
        return runHost(dir.path(), state, json::array({{{"select", {guid}}}, {{"menu", 3}}}));
    }

    static fs::path revisionOf(const json& element) {
        return fs::path(linkOf(element).at("manifest").get<std::string>()).parent_path();
    }

    testing_support::TempDir dir;
};

std::size_t linesStartingWith(const json& state, const std::string& start) {
    std::size_t found = 0;
    for (const json& line : state.at("report"))
        found += line.get<std::string>().starts_with(start) ? 1 : 0;
    return found;
}

TEST_F(FileInsertBridge, ALazFileIsPlacedAndAnUnchangedRefreshLinksItsClouds) {
    const fs::path fixture = fs::path(FIXTURES_DIR) / "las" / "pdal" / "simple.laz";
    SKIP_OR_FAIL_WITHOUT_FIXTURES(FIXTURES_DIR);
    const fs::path file = dir / "data" / "simple.laz";
    fs::copy_file(fixture, file);
    const json placed = insert(file);
    ASSERT_EQ(errors(placed), std::vector<std::string>{});
    ASSERT_EQ(placed.at("elements").size(), 1u);
    const json& element = placed.at("elements")[0];
    const fs::path revision = revisionOf(element);
    EXPECT_EQ(revision.parent_path(), dir / "data");
    EXPECT_TRUE(revision.filename().string().starts_with("simple-")) << revision;
    const json manifest = json::parse(testing_support::readFile(revision / "bridge.svxbridge"));
    EXPECT_EQ(manifest.at("options").at("max_points"), 30000000);
    EXPECT_EQ(linesStartingWith(placed, "Selvox Bridge: " + manifest.at("layers")[0].at("name").get<std::string>() +
                                            ": " + std::to_string(manifest.at("layers")[0].at("count").get<long>()) +
                                            " z "),
              1u);

    // The file's coordinates lie some hundreds of kilometres out: the object is near the origin.
    const json shift = linkOf(element).at("origin_shift_m");
    EXPECT_LT(std::hypot(element.at("x").get<double>(), element.at("y").get<double>()), 1000);
    EXPECT_EQ(std::fmod(shift[0].get<double>(), 1000), 0);

    const json again = refresh(placed, element.at("guid"));
    ASSERT_EQ(errors(again), std::vector<std::string>{});
    const fs::path next = revisionOf(again.at("elements")[0]);
    EXPECT_NE(next, revision);
    EXPECT_EQ(testing_support::fileIdentity(next / "cloud-1.gspc"), testing_support::fileIdentity(revision / "cloud-1.gspc"))
        << "an unchanged file's cloud comes from the cache";
    EXPECT_EQ(linkOf(again.at("elements")[0]).at("origin_shift_m"), shift);
    EXPECT_EQ(again.at("elements")[0].at("x"), element.at("x"));
}

TEST_F(FileInsertBridge, AFarFileIsShiftedAndTheShiftHoldsForItsRefreshAndForTheNextFile) {
    const fs::path file = dir / "data" / "site.xyz";
    testing_support::writeFile(file, farPoints(500));
    const json placed = insert(file);
    ASSERT_EQ(errors(placed), std::vector<std::string>{});
    ASSERT_EQ(placed.at("elements").size(), 1u);
    const json& element = placed.at("elements")[0];
    const json shift = json::array({5000000, 4000000, 0});
    EXPECT_EQ(linkOf(element).at("origin_shift_m"), shift);
    const json anchor = linkOf(element).at("anchor_m");
    EXPECT_DOUBLE_EQ(element.at("x").get<double>(), anchor[0].get<double>() - 5000000);
    EXPECT_DOUBLE_EQ(element.at("y").get<double>(), anchor[1].get<double>() - 4000000);
    EXPECT_LT(std::abs(element.at("x").get<double>()), 1000);
    EXPECT_EQ(linesStartingWith(placed, "Selvox Bridge: posun počátku 5000000, 4000000, 0 m"), 1u);

    // The file gains points: the refresh converts it again and keeps the object and its shift.
    testing_support::writeFile(file, farPoints(800));
    const json again = refresh(placed, element.at("guid"));
    ASSERT_EQ(errors(again), std::vector<std::string>{});
    const json& refreshed = again.at("elements")[0];
    const fs::path next = revisionOf(refreshed);
    EXPECT_NE(testing_support::fileIdentity(next / "cloud-1.gspc"),
              testing_support::fileIdentity(revisionOf(element) / "cloud-1.gspc"));
    EXPECT_EQ(json::parse(testing_support::readFile(next / "bridge.svxbridge")).at("layers")[0].at("count"), 800);
    EXPECT_EQ(linkOf(refreshed).at("origin_shift_m"), shift);
    EXPECT_EQ(refreshed.at("x"), element.at("x"));

    // Two more scans 100 m and 300 m east of the first file take the project's shift: every
    // layer of the E57 file is one cloud of the object.
    const fs::path scans = dir / "data" / "scans.e57";
    writeScans(scans, {{5000223.5, 4000456.25, 210.5}, {5000423.5, 4000456.25, 210.5}}, 300);
#ifdef PROGRESS_HOLD
    const json both = insertHeld(scans, again);
#else
    const json both = insert(scans, again);
#endif
    ASSERT_EQ(errors(both), std::vector<std::string>{});
    ASSERT_EQ(both.at("elements").size(), 2u);
    const json& added = both.at("elements")[1];
    EXPECT_EQ(linkOf(added).at("origin_shift_m"), shift);
    EXPECT_NEAR(added.at("x").get<double>() - refreshed.at("x").get<double>(), 100 + 1.495 - 2.45, 0.01)
        << "the first scan's box centre, 100 m east, less the text cloud's centre";
    EXPECT_EQ(linesStartingWith(both, "Selvox Bridge: Stanoviště 1: 90000 z 90000 bodů, bez ředění"), 1u);
    EXPECT_EQ(linesStartingWith(both, "Selvox Bridge: Stanoviště 2: 90000 z 90000 bodů, bez ředění"), 1u);
    // The host was shown the real bridge's progress over both scans: each scan's start at least
    // (the bridge was held there until the host had read it), and what it read in between when
    // a report fell due.
    const json& windows = both.at("process_windows");
    ASSERT_FALSE(windows.empty());
#ifdef PROGRESS_HOLD
    const json shown = windows.back().value("progress", json::array());
    ASSERT_GE(shown.size(), 2u) << windows.back().dump();
    EXPECT_EQ(shown[0], (json{{"done", 0}, {"total", 180000}, {"text", "Vrstva 1 z 2"}}));
    std::size_t secondScan = 0;
    for (const json& report : shown) {
        EXPECT_EQ(report.at("total"), 180000);
        EXPECT_LE(report.at("done").get<std::uint64_t>(), 180000u);
        EXPECT_TRUE(report.at("text").get<std::string>().starts_with("Vrstva ")) << report;
        if (report.at("text").get<std::string>().starts_with("Vrstva 2 z 2")) {
            ++secondScan;
            EXPECT_GE(report.at("done").get<std::uint64_t>(), 90000u) << "the first scan counts as done";
        }
    }
    EXPECT_GE(secondScan, 1u) << shown.dump();
#endif
}

// A floor 6 m by 1 m measured in millimetres reads as 6 km of metres: the user is asked, answers
// millimetres, and the object is made from a package read in millimetres, whose refresh repeats
// the unit without asking again.
TEST_F(FileInsertBridge, AFileInMillimetresIsReadAgainInTheUnitTheUserChoseAndRefreshedSo) {
    const fs::path file = dir / "data" / "floor.xyz";
    std::string text;
    for (int x = 0; x <= 6000; x += 100)
        for (int y = 0; y <= 1000; y += 100)
            text += std::to_string(x) + " " + std::to_string(y) + " " + std::to_string((x + y) % 500) + "\n";
    testing_support::writeFile(file, text);
    const json placed = runHost(dir.path(), json::object(),
                                json::array({{{"answer", 1}}, {{"dialog", file.string()}}, {{"menu", 7}}}));
    ASSERT_EQ(errors(placed), std::vector<std::string>{});
    ASSERT_EQ(placed.at("questions").size(), 1u);
    EXPECT_TRUE(placed.at("questions")[0].at("text").get<std::string>().starts_with("Vrstva „floor“ má na šířku 6000 m"))
        << placed.at("questions")[0].at("text");
    ASSERT_EQ(placed.at("elements").size(), 1u);
    const json& element = placed.at("elements")[0];
    const json manifest = json::parse(testing_support::readFile(revisionOf(element) / "bridge.svxbridge"));
    EXPECT_EQ(manifest.at("options").at("unit_scale"), 0.001);
    const json& layer = manifest.at("layers")[0];
    EXPECT_EQ(layer.at("bounds").at("max")[0], 6.0);
    EXPECT_EQ(layer.at("unit_in_doubt"), false);
    EXPECT_EQ(layer.at("count"), 671);
    EXPECT_DOUBLE_EQ(element.at("x").get<double>(), 3.0);
    EXPECT_EQ(linesStartingWith(placed, "Selvox Bridge: souřadnice souborů v jednotkách milimetry, 0.001 m"), 1u);
    std::size_t revisions = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir / "data"))
        revisions += entry.path().filename().string().starts_with("floor-") ? 1 : 0;
    EXPECT_EQ(revisions, 1u) << "the revision read in metres is gone";

    const json again = refresh(placed, element.at("guid"));
    ASSERT_EQ(errors(again), std::vector<std::string>{});
    EXPECT_EQ(again.at("questions").size(), 1u) << "no new question";
    const fs::path next = revisionOf(again.at("elements")[0]);
    EXPECT_NE(next, revisionOf(element));
    EXPECT_EQ(json::parse(testing_support::readFile(next / "bridge.svxbridge")).at("options").at("unit_scale"), 0.001);
    EXPECT_DOUBLE_EQ(again.at("elements")[0].at("x").get<double>(), 3.0);
}

TEST_F(FileInsertBridge, AFileThatCannotBeReadShowsTheBridgesMessage) {
    const fs::path file = dir / "data" / "broken.xyz";
    testing_support::writeFile(file, "1 2 nan\n");
    const json state = insert(file);
    const std::vector<std::string> shown = errors(state);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("Text line 1: Invalid number"), std::string::npos) << shown[0];
    EXPECT_EQ(state.at("elements"), json::array());
}

} // namespace
