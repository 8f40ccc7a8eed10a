// Importing a package: which layers become native assets, in which order, and the messages of a
// package that cannot be imported.
#include "addon_harness.h"
#include "fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

namespace fs = std::filesystem;
using addon_testing::errors;
using addon_testing::linkOf;
using addon_testing::runHost;
using nlohmann::json;

// Each test works in its own temporary folder, writes its manifests into subfolders of it and runs
// the simulated host there.
class PackageImport : public ::testing::Test {
protected:
    // One native layer as the manifest holds it. The count is unsigned, so a -1 passed in arrives
    // as 2^64-1.
    json nativeLayer(const std::string& file, std::uint64_t count, json anchor = {1.0, 2.0, 3.0}) {
        return {{"file", file}, {"count", count}, {"anchor_m", anchor}};
    }

    // Each manifest gets a folder of its own, since layer file names are resolved beside it. The
    // file is always bridge.svxbridge, and a scale of 1.0 marks a package already in metres.
    fs::path writeManifest(const std::string& name, const json& layers, double scale = 1.0) {
        const fs::path folder = dir / name;
        fs::create_directories(folder);
        const json manifest = {{"format", "selvox-archicad-bridge"}, {"version", 1}, {"layers", layers},
                               {"metres_per_unit", scale}};
        testing_support::writeFile(folder / "bridge.svxbridge", manifest.dump());
        return folder / "bridge.svxbridge";
    }

    testing_support::TempDir dir;
};

TEST_F(PackageImport, APackageThatCannotBeImportedIsReportedAndNothingIsPlaced) {
    fs::create_directories(dir / "clouds");
    // The third argument is the cloud format version: 2 is the one accepted, and 1 makes a cloud
    // the import must reject.
    const auto cloud = [&](const std::string& name, std::uint64_t count, std::uint32_t version = 2) {
        addon_testing::writeNativeCloud(dir / "clouds" / name, count, version);
    };
    cloud("ten.gspc", 10);
    cloud("v1.gspc", 10, 1);
    cloud("empty.gspc", 0);
    // Four bytes only, too short to hold a cloud's header.
    testing_support::writeFile(dir / "clouds" / "short.gspc", "GSPC");
    const std::string filename = "Invalid cloud filename in manifest";
    const std::string unsupported = "Unsupported cloud filename in manifest";
    const std::string invalid = "Invalid GSPC v2 cloud; use the E57 transfer fallback";
    struct Case { json layers; std::string error; };
    // Cases run in order, one message each. A wrong or upper-case extension is unsupported, while
    // a separator, a parent step, a drive prefix or the ".e5" name make an invalid name. A count
    // that disagrees with the file, a version-1, empty or truncated cloud, and a count of -1 all
    // make an invalid cloud. Malformed layers surface the JSON library's exception text unchanged.
    const std::vector<Case> cases = {
        {json::array({nativeLayer("cloud.GSPC", 10)}), unsupported},
        {json::array({nativeLayer(".gspc", 10)}), unsupported},
        {json::array({nativeLayer("x.las", 10)}), unsupported},
        {json::array({nativeLayer("../x.gspc", 10)}), filename},
        {json::array({nativeLayer("a\\x.gspc", 10)}), filename},
        {json::array({nativeLayer("c:x.gspc", 10)}), filename},
        {json::array({nativeLayer("x.e5", 10)}), filename},
        {json::array({nativeLayer("missing.gspc", 10)}), "Cannot read native cloud"},
        // The cloud is opened before its count is read: a missing file is named as such.
        {json::array({{{"file", "missing.gspc"}, {"anchor_m", {1.0, 2.0, 3.0}}}}), "Cannot read native cloud"},
        {json::array({{{"file", "missing.gspc"}, {"count", "10"}, {"anchor_m", {1.0, 2.0, 3.0}}}}),
         "Cannot read native cloud"},
        {json::array({nativeLayer("v1.gspc", 10)}), invalid},
        {json::array({nativeLayer("ten.gspc", 11)}), invalid},
        {json::array({nativeLayer("empty.gspc", 0)}), invalid},
        {json::array({nativeLayer("short.gspc", 1)}), invalid},
        {json::array({nativeLayer("ten.gspc", -1)}), invalid},
        {json::array({nativeLayer("ten.gspc", 10, {1.0, 2.0})}), "[json.exception.out_of_range.401] array index 2 is out of range"},
        {json::array({nativeLayer("ten.gspc", 10, {1.0, "2", 3.0})}), "[json.exception.type_error.302] type must be number, but is string"},
        {json::array({{{"file", "ten.gspc"}, {"anchor_m", {1.0, 2.0, 3.0}}}}), "[json.exception.out_of_range.403] key 'count' not found"},
        {json::array({{{"file", 5}}}), "[json.exception.type_error.302] type must be string, but is number"},
        {json::array({"ten.gspc"}), "[json.exception.type_error.304] cannot use at() with string"},
    };
    json script = json::array();
    // Every case gets its own manifest folder holding copies of all four clouds, so only the
    // manifest differs between cases. Each import is a path answered to the file dialog followed
    // by menu command 4, all in one host run.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const fs::path manifest = writeManifest(std::to_string(i), cases[i].layers);
        for (const char* name : {"ten.gspc", "v1.gspc", "empty.gspc", "short.gspc"})
            fs::copy_file(dir / "clouds" / name, manifest.parent_path() / name);
        script.push_back({{"dialog", manifest.string()}});
        script.push_back({{"menu", 4}});
    }
    // A manifest that is gone, one that is too large, and one that is no JSON.
    script.push_back({{"dialog", (dir / "gone" / "bridge.svxbridge").string()}});
    script.push_back({{"menu", 4}});
    // One byte past 1 MiB, so the size cap alone rejects it before any parsing.
    testing_support::writeFile(dir / "big.svxbridge", std::string(1048577, ' '));
    script.push_back({{"dialog", (dir / "big.svxbridge").string()}});
    script.push_back({{"menu", 4}});
    testing_support::writeFile(dir / "broken.svxbridge", "{");
    script.push_back({{"dialog", (dir / "broken.svxbridge").string()}});
    script.push_back({{"menu", 4}});
    // A FIFO in place of the manifest would hold the import in its open; a manifest nested far
    // deeper than any real one would exhaust the stack.
#ifndef _WIN32
    testing_support::makeFifo(dir / "fifo.svxbridge");
    script.push_back({{"dialog", (dir / "fifo.svxbridge").string()}});
    script.push_back({{"menu", 4}});
#endif
    // The parser stops at its nesting limit of 256, reporting column 257, before the nesting can
    // use up the stack.
    testing_support::writeFile(dir / "deep.svxbridge", std::string(100000, '['));
    script.push_back({{"dialog", (dir / "deep.svxbridge").string()}});
    script.push_back({{"menu", 4}});

    // A single run collects every error message in the order the imports were attempted.
    const json state = runHost(dir.path(), json::object(), script);
    std::vector<std::string> expected;
    for (const Case& c : cases)
        expected.push_back(c.error);
    expected.push_back("Cannot read " + (dir / "gone" / "bridge.svxbridge").string());
    expected.push_back("Manifest or log is too large");
    const std::size_t broken = expected.size(); // compared by its start: the library words the rest
    expected.push_back("[json.exception.parse_error.101] p");
#ifndef _WIN32
    expected.push_back("Cannot read " + (dir / "fifo.svxbridge").string());
#endif
    expected.push_back("[json.exception.parse_error.101] parse error at line 1, column 257: syntax error while parsing "
                       "value - nesting deeper than 256 levels");
    std::vector<std::string> shown = errors(state);
    // Cuts the shown message down to the expected prefix's length. The size check keeps a missing
    // message from being indexed, leaving the comparison below to report it.
    if (shown.size() > broken)
        shown[broken].resize(std::min<std::size_t>(shown[broken].size(), expected[broken].size()));
    EXPECT_EQ(shown, expected);
    // No case may leave an element or a library part behind, even after earlier failures in the
    // same run.
    EXPECT_EQ(state.at("elements"), json::array());
    EXPECT_EQ(state.at("library_parts"), json::array());
}

// The file beside the manifest is not an E57 at all. With the importer unavailable that is
// reported first; with it available the host's converter is reached and fails. An E57 holding no
// scans then passes conversion but yields no cloud.
TEST_F(PackageImport, AnE57LayerNeedsTheImporterAndAtLeastOneCloudFromIt) {
    const fs::path manifest = writeManifest("e57", json::array({{{"file", "a.e57"}}}));
    testing_support::writeFile(manifest.parent_path() / "a.e57", "not an E57 file");
    json script = json::array({{{"dialog", manifest.string()}}, {{"menu", 4}}});
    const json unavailable = runHost(dir.path(), {{"importer_available", false}}, script);
    EXPECT_EQ(errors(unavailable),
              std::vector<std::string>{"Point Cloud Importer is unavailable (Archicad error -2130313135)"});
    EXPECT_EQ(errors(runHost(dir.path(), json::object(), script)),
              std::vector<std::string>{"Convert E57 to native point cloud (Archicad error -2130313120)"});

    const fs::path empty = fs::path(FIXTURES_DIR) / "e57" / "generated" / "no_scans_empty.e57";
    // The fixture path is built first, and the empty E57 is copied over the placeholder only when
    // fixtures exist.
    SKIP_OR_FAIL_WITHOUT_FIXTURES(FIXTURES_DIR);
    fs::copy_file(empty, manifest.parent_path() / "a.e57", fs::copy_options::overwrite_existing);
    EXPECT_EQ(errors(runHost(dir.path(), json::object(), script)),
              std::vector<std::string>{"The Archicad converter produced no GSPC cloud"});
}

// The E57 layer holds two scans: the importer makes two clouds of it, between the native ones.
TEST_F(PackageImport, LayersBecomeAssetsInOrderWithE57PartFoldersNumberedByLayer) {
    const fs::path scans = fs::path(FIXTURES_DIR) / "e57" / "pdal" / "A_B.e57";
    SKIP_OR_FAIL_WITHOUT_FIXTURES(FIXTURES_DIR);
    fs::create_directories(dir / "mixed");
    addon_testing::writeNativeCloud(dir / "mixed" / "cloud-1.gspc", 4);
    addon_testing::writeNativeCloud(dir / "mixed" / "cloud-3.gspc", 5);
    fs::copy_file(scans, dir / "mixed" / "cloud-2.e57");
    // The layers are native, E57, native. Asset numbers follow the layers, with the E57's two
    // scans taking 2 and 3, so the last native layer becomes asset 4.
    const fs::path manifest =
        writeManifest("mixed", json::array({nativeLayer("cloud-1.gspc", 4, {1.0, 1.0, 1.0}), {{"file", "cloud-2.e57"}},
                                            nativeLayer("cloud-3.gspc", 5, {3.0, 3.0, 3.0})}));
    const json state = runHost(dir.path(), json::object(), json::array({{{"dialog", manifest.string()}}, {{"menu", 4}}}));
    ASSERT_EQ(errors(state), std::vector<std::string>{});
    const fs::path assets = state.at("library_parts").at(0).at("location").get<std::string>();
    const std::string prefix = "selvox-" + assets.filename().string() + "-";
    // Sizes are a 32-byte header plus 15 bytes a point, so 4 points give 92 bytes.
    EXPECT_EQ(fs::file_size(assets / (prefix + "1.gspc")), 32u + 15 * 4);
    EXPECT_EQ(fs::file_size(assets / (prefix + "2.gspc")), 32u + 15 * 2) << "the first scan, B2";
    EXPECT_EQ(fs::file_size(assets / (prefix + "3.gspc")), 32u + 15 * 4) << "the second scan, A4";
    EXPECT_EQ(fs::file_size(assets / (prefix + "4.gspc")), 32u + 15 * 5);
    // The importer's working folder is numbered by the layer's position, 2, not by asset number.
    EXPECT_TRUE(fs::is_directory(assets / "part-2"));
    EXPECT_FALSE(fs::exists(assets / "metres-2.e57")) << "a package in metres is imported as it is";
    const std::string script = addon_testing::sectionText(state["library_parts"][0], "CSD3");
    EXPECT_TRUE(script.find("POINTCLOUD \"" + prefix + "4.gspc\"") != std::string::npos);
    // The placed object sits at the first layer's anchor.
    EXPECT_EQ(linkOf(state["elements"][0]).at("anchor_m"), json({1.0, 1.0, 1.0}));
}

} // namespace
