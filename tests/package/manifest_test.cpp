/*
 * Tests for the bridge manifest: writing it with quelmar::writeManifest, reading it back with
 * readJsonFile, and the two checks a manifest must pass, checkPreviousManifest and
 * validatePackage. Every test starts from the object that sampleManifest builds and changes or
 * removes one member at a time. The writer's output is pinned byte for byte: keys sorted at every
 * level, two-space indentation, non-ASCII text kept as raw UTF-8 and no final newline. Writing
 * goes through bridge.partial, which is renamed to bridge.svxbridge, so a failure can leave the
 * partial file behind but never a manifest.
 */
#include "package/package.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// Builds one valid manifest with a single layer whose scale and unit the caller picks. Members are
// listed out of order so that the sorted output proves the writer sorts them.
json sampleManifest(double metresPerUnit, const std::string& unit) {
    json layer = {{"name", "Přízemí – sken 1"}, {"id", "0123456789abcdef0123456789abcdef"}, {"count", 1000},
                  {"file", "cloud-1.gspc"}, {"bounds", {{"min", {0, 0, 0}}, {"max", {1.5, 2, 3}}}},
                  {"anchor_m", {0.75, 1.0, 1.5}}};
    return {{"version", 1},          {"transfer_format", "gspc-v2"}, {"source_unit", unit},
            {"project", "/data/Survey/Site.x"}, {"pid", 812u}, {"metres_per_unit", metresPerUnit},
            {"layers", {layer}},     {"format", "selvox-archicad-bridge"}, {"display_colors", true}};
}

// The expected text keeps 1.0 as "1.0" because it is a double, while 2 and 3 in bounds stay
// integers. The raw string ends at the closing brace, so any trailing newline would fail the
// comparison.
TEST(ManifestEncoding, IsSortedIndentedUtf8WithoutTrailingNewline) {
    TempDir dir;
    const fs::path written = quelmar::writeManifest(dir.path(), sampleManifest(1.0, "m"));
    EXPECT_EQ(written, dir / "bridge.svxbridge");
    // The staging file must be gone after a successful rename.
    EXPECT_FALSE(fs::exists(dir / "bridge.partial"));
    EXPECT_EQ(readFile(written), R"({
  "display_colors": true,
  "format": "selvox-archicad-bridge",
  "layers": [
    {
      "anchor_m": [
        0.75,
        1.0,
        1.5
      ],
      "bounds": {
        "max": [
          1.5,
          2,
          3
        ],
        "min": [
          0,
          0,
          0
        ]
      },
      "count": 1000,
      "file": "cloud-1.gspc",
      "id": "0123456789abcdef0123456789abcdef",
      "name": "Přízemí – sken 1"
    }
  ],
  "metres_per_unit": 1.0,
  "pid": 812,
  "project": "/data/Survey/Site.x",
  "source_unit": "m",
  "transfer_format": "gspc-v2",
  "version": 1
})");
}

// None of these decimals is exact in binary, so a naive printer would write something like
// 0.30480000000000002. The writer must give the shortest text that reads back to the same double.
TEST(ManifestEncoding, UnitScalesUseTheShortestExactForm) {
    for (const auto& [scale, text] : {std::pair{0.001, "0.001"}, std::pair{0.01, "0.01"}, std::pair{0.3048, "0.3048"}}) {
        TempDir dir;
        const std::string content = readFile(quelmar::writeManifest(dir.path(), sampleManifest(scale, "mm")));
        // The trailing ",\n" anchors the match, so that a longer digit string starting with the
        // same digits cannot pass. The comma is there because pid follows metres_per_unit in
        // sorted order.
        EXPECT_NE(content.find(std::string("\"metres_per_unit\": ") + text + ",\n"), std::string::npos) << content;
    }
}

TEST(ManifestCommit, FailuresLeaveNoManifest) {
    TempDir dir;
    try {
        // The target directory does not exist, so the partial file cannot be created and a
        // runtime_error with a fixed message is expected.
        quelmar::writeManifest(dir / "missing", sampleManifest(1.0, "m"));
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Cannot write bridge manifest");
    }

    // A non-empty directory in the way makes the rename fail; the partial file stays behind.
    fs::create_directories(dir / "bridge.svxbridge" / "occupied");
    try {
        quelmar::writeManifest(dir.path(), sampleManifest(1.0, "m"));
        FAIL() << "no exception";
    } catch (const fs::filesystem_error& error) {
        EXPECT_NE(std::string(error.what()).find("rename"), std::string::npos) << error.what();
    }
    // The rename failed, so the staged bytes remain under the partial name and no manifest exists.
    EXPECT_TRUE(fs::is_regular_file(dir / "bridge.partial"));
}

TEST(ManifestReading, ReadsOneJsonValue) {
    TempDir dir;
    const json manifest = sampleManifest(0.001, "mm");
    // A written manifest must read back equal to the object that produced it.
    EXPECT_EQ(quelmar::readJsonFile(quelmar::writeManifest(dir.path(), manifest)), manifest);

    try {
        quelmar::readJsonFile(dir / "absent.svxbridge");
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Cannot read bridge manifest");
    }

    // Three different refusals: a second value after the first, a comment, and no value at all.
    // Each must raise parse error 101.
    for (const std::string text : {"{} {}", "{\"a\": 1 /* note */}", ""}) {
        SCOPED_TRACE(text);
        writeFile(dir / "bad.json", text);
        try {
            quelmar::readJsonFile(dir / "bad.json");
            ADD_FAILURE() << "no exception";
        } catch (const json::parse_error& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with("[json.exception.parse_error.101]")) << error.what();
        }
    }
}

TEST(ManifestReading, HostileFilesFailWithTheirOwnErrorsAndNeverWait) {
    TempDir dir;
#ifndef _WIN32
    testing_support::makeFifo(dir / "fifo.svxbridge");
    // A FIFO with no writer must fail with the manifest read error instead of blocking the reader.
    EXPECT_EQ(testing_support::failureUnlessBlocked(dir / "fifo.svxbridge",
                                                    [&] { quelmar::readJsonFile(dir / "fifo.svxbridge"); }),
              "Cannot read bridge manifest");
#endif
    fs::create_directory(dir / "folder.svxbridge");
    EXPECT_THROW(quelmar::readJsonFile(dir / "folder.svxbridge"), std::runtime_error);

    // A manifest nested far deeper than any real one would exhaust the stack when compared.
    std::string deep = "{\"format\":";
    // The brackets are never closed, yet the expected error is about depth. The nesting limit must
    // therefore trip at level 257, long before the end of input is reached.
    for (int i = 0; i < 100000; ++i)
        deep += "[";
    writeFile(dir / "deep.svxbridge", deep);
    try {
        quelmar::readJsonFile(dir / "deep.svxbridge");
        ADD_FAILURE() << "no exception";
    } catch (const json::parse_error& error) {
        EXPECT_NE(std::string(error.what()).find("nesting deeper than 256 levels"), std::string::npos) << error.what();
    }
}

TEST(PreviousManifest, IsAcceptedOnlyForTheSameBridgeVersionAndProject) {
    const json project = "/data/Survey/Site.x";
    const std::string refused = "Open the original Selvox project before refreshing this bridge object";
    struct Case {
        const char* member;
        json value;
        std::string error; // empty: accepted
    };
    // An expected error left empty means accepted. Version 1.0 passes because JSON comparison
    // treats 1.0 as equal to 1, while the string "1" and a one-element array holding the right
    // project are both refused.
    const std::vector<Case> cases = {
        {"version", 1, ""},
        {"version", 1.0, ""},
        {"version", 2, refused},
        {"version", "1", refused},
        {"format", "selvox-archicad-bridge-2", refused},
        {"project", "/data/Survey/Other.x", refused},
        {"project", json::array({"/data/Survey/Site.x"}), refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " " + c.value.dump());
        json manifest = sampleManifest(1.0, "m");
        // Only this one member differs from an otherwise matching manifest, so any refusal is
        // caused by it alone.
        manifest[c.member] = c.value;
        try {
            quelmar::checkPreviousManifest(manifest, project);
            EXPECT_EQ(c.error, "");
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.error);
        }
    }

    json withoutVersion = sampleManifest(1.0, "m");
    withoutVersion.erase("version");
    // A missing member or a non-object manifest fails through the JSON library's own exceptions,
    // not the refusal message.
    EXPECT_THROW(quelmar::checkPreviousManifest(withoutVersion, project), json::out_of_range);
    EXPECT_THROW(quelmar::checkPreviousManifest(json::array(), project), json::type_error);
}

TEST(PackageImport, AcceptsOnlyThisBridgesPackagesWithLayersAndASaneScale) {
    const std::string unsupported = "Unsupported or empty Selvox bridge package";
    const std::string badScale = "Invalid bridge coordinate scale";
    struct Case {
        const char* member;
        json value; // null with erase: the member is removed
        bool erase;
        std::string error; // empty: accepted
    };
    // With 1025 layers the package is refused, and with 1024 it is accepted, which places the
    // limit at 1024.
    json manyLayers = json::array();
    for (int i = 0; i < 1025; ++i)
        manyLayers.push_back({{"file", "cloud-" + std::to_string(i + 1) + ".gspc"}});
    json mostLayers = manyLayers;
    mostLayers.erase(mostLayers.size() - 1);
    const std::vector<Case> cases = {
        {"format", nullptr, true, unsupported},
        {"format", "selvox-archicad-bridge-2", false, unsupported},
        {"version", 2, false, unsupported},
        {"version", 1.0, false, ""},
        {"layers", nullptr, true, unsupported},
        {"layers", nullptr, false, unsupported},
        {"layers", json::array(), false, unsupported},
        {"layers", json::object(), false, unsupported},
        {"layers", "cloud-1.gspc", false, ""},
        {"layers", {{"first", {{"file", "cloud-1.gspc"}}}}, false, ""},
        {"layers", manyLayers, false, unsupported},
        {"layers", mostLayers, false, ""},
        {"metres_per_unit", 0.0, false, badScale},
        {"metres_per_unit", -1.0, false, badScale},
        {"metres_per_unit", 1000.0, false, ""},
        {"metres_per_unit", 1000.5, false, badScale},
    };
    for (const Case& c : cases) {
        // The dump is cut to 60 characters so that the 1025-layer case does not flood the trace.
        SCOPED_TRACE(std::string(c.member) + " " + (c.erase ? "erased" : c.value.dump().substr(0, 60)));
        json manifest = sampleManifest(0.001, "mm");
        if (c.erase)
            manifest.erase(c.member);
        else
            manifest[c.member] = c.value;
        try {
            const double scale = quelmar::validatePackage(manifest);
            EXPECT_EQ(c.error, "");
            // An accepted package returns its scale. Cases that leave the scale alone therefore
            // expect the sample's 0.001.
            EXPECT_EQ(scale, std::string(c.member) == "metres_per_unit" ? c.value.get<double>() : 0.001);
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.error);
        }
    }

    json withoutVersion = sampleManifest(1.0, "m");
    withoutVersion.erase("version");
    EXPECT_THROW(quelmar::validatePackage(withoutVersion), json::out_of_range);
    json textScale = sampleManifest(1.0, "m");
    textScale["metres_per_unit"] = "1";
    EXPECT_THROW(quelmar::validatePackage(textScale), json::type_error);
    json infiniteScale = sampleManifest(1.0, "m");
    // 1e308 * 10 overflows to positive infinity, which the scale check must refuse.
    infiniteScale["metres_per_unit"] = 1e308 * 10;
    EXPECT_THROW(quelmar::validatePackage(infiniteScale), std::runtime_error);
}

} // namespace
