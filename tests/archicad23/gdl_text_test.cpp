// The pure texts of the add-on: GDL numbers and the 3D script, the manifest check, the base path
// of a chosen package and the bridge link.
#include "archicad23.h"

#include "platform/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

using nlohmann::json;

TEST(GdlNumber, SeventeenSignificantDigitsWithoutTrailingZeros) {
    struct Case { double value; const char* text; };
    const Case cases[] = {{1, "1"}, {0.1, "0.10000000000000001"}, {-2.5, "-2.5"}, {0, "0"},
                          {0.3048, "0.30480000000000002"}, {0.001, "0.001"}, {1e300, "1.0000000000000001e+300"},
                          {1e-7, "9.9999999999999995e-08"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ac23::gdlNumber(c.value), c.text);
    }
}

std::string block(const std::string& dx, const std::string& dy, const std::string& dz, const std::string& s,
                  const std::string& file) {
    return "ADD " + dx + ", " + dy + ", " + dz + "\nMUL " + s + ", " + s + ", " + s +
           "\nIF GLOB_VIEW_TYPE = 2 AND svx_plan_clip THEN\n  ADDZ (_svx_top - (" + dz + ")) / " + s +
           "\n  CUTPLANE\n  DEL 1\n  ADDZ (_svx_bottom - (" + dz + ")) / " + s +
           "\n  ROTX 180\n  CUTPLANE\n  DEL 2\nENDIF\nPOINTCLOUD \"" + file +
           "\"\nIF GLOB_VIEW_TYPE = 2 AND svx_plan_clip THEN\n  CUTEND\n  CUTEND\nENDIF\nDEL 2\n";
}

constexpr const char* kScriptHead = "_svx_top = GLOB_CSTORY_ELEV + svx_cut_height - SYMB_POS_Z\n"
                                    "_svx_bottom = _svx_top - MAX(svx_projection_depth, 0.000001)\n";

TEST(GdlScript, OneAssetAtTheAnchorIsDrawnInPlace) {
    const ac23::NativeAsset assets[] = {{"selvox-ac23-X-1.gspc", 10, 20, 3}};
    EXPECT_EQ(ac23::gdlScript3D(assets, 1, {10, 20, 3}),
              std::string(kScriptHead) + block("0", "0", "0", "1", "selvox-ac23-X-1.gspc"));
}

TEST(GdlScript, AnAssetBelowTheAnchorCutsRelativeToItsOwnHeight) {
    const ac23::NativeAsset assets[] = {{"a.gspc", 1, 0.5, -2.5}};
    const std::string script = ac23::gdlScript3D(assets, 1, {0, 0, 0});
    EXPECT_EQ(script, std::string(kScriptHead) + block("1", "0.5", "-2.5", "1", "a.gspc"));
    EXPECT_NE(script.find("\n  ADDZ (_svx_top - (-2.5)) / 1\n"), std::string::npos);
}

TEST(GdlScript, EachAssetHasItsBlockAndTheHeadComesOnce) {
    const ac23::NativeAsset assets[] = {{"one.gspc", 5, 5, 1}, {"two.gspc", 5.1, 4, 1}};
    EXPECT_EQ(ac23::gdlScript3D(assets, 2, {5, 5, 1}),
              std::string(kScriptHead) + block("0", "0", "0", "2", "one.gspc") +
                  block("0.19999999999999929", "-2", "0", "2", "two.gspc"));
}

std::string validationError(const json& manifest) {
    try {
        ac23::validatePackage(manifest);
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "accepted";
}

json manifestWith(const char* member, const json& value) {
    json manifest = {{"format", "selvox-archicad-bridge"}, {"version", 1}, {"layers", {{{"file", "cloud-1.gspc"}}}},
                     {"metres_per_unit", 0.001}};
    if (value.is_discarded())
        manifest.erase(member);
    else
        manifest[member] = value;
    return manifest;
}

TEST(PackageCheck, RefusesWhatIsNotABridgePackage) {
    const json missing = json(json::value_t::discarded);
    const std::string unsupported = "Unsupported or empty Selvox bridge package";
    const std::string scale = "Invalid bridge coordinate scale";
    struct Case { const char* member; json value; std::string error; };
    const Case cases[] = {
        {"format", "selvox-archicad-bridge", "accepted"},
        {"format", missing, unsupported},
        {"format", "Selvox-Archicad-Bridge", unsupported},
        {"version", missing, "[json.exception.out_of_range.403] key 'version' not found"},
        {"version", 2, unsupported},
        {"version", 1.0, "accepted"},
        {"version", "1", unsupported},
        {"layers", missing, unsupported},
        {"layers", nullptr, unsupported},
        {"layers", json::array(), unsupported},
        {"layers", json::object(), unsupported},
        {"layers", "cloud-1.gspc", "accepted"},
        {"layers", json::array_t(1025, json{{"file", "x.gspc"}}), unsupported},
        {"layers", json::array_t(1024, json{{"file", "x.gspc"}}), "accepted"},
        {"metres_per_unit", missing, "[json.exception.out_of_range.403] key 'metres_per_unit' not found"},
        {"metres_per_unit", "1", "[json.exception.type_error.302] type must be number, but is string"},
        {"metres_per_unit", 0, scale},
        {"metres_per_unit", -1, scale},
        {"metres_per_unit", 1000, "accepted"},
        {"metres_per_unit", 1000.5, scale},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " " + c.value.dump());
        EXPECT_EQ(validationError(manifestWith(c.member, c.value)), c.error);
    }
    EXPECT_EQ(validationError(json::array()), unsupported);
    EXPECT_EQ(ac23::validatePackage(manifestWith("metres_per_unit", 0.3048)), 0.3048);
}

TEST(PackagePaths, TheBaseEndsBeforeTheFileNamesLastFullStop) {
    struct Case { const char* chosen; const char* base; };
    const Case cases[] = {
        {"/a.b/cloud.svxbridge", "/a.b/cloud"},
        {"/projects/cloud", "/projects/cloud"},
        {"/projects/site.v2.svxbridge", "/projects/site.v2"},
        {"/a.b/cloud", "/a.b/cloud"}, // a full stop in a folder name stays with the folder
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen);
        EXPECT_EQ(ac23::packageBasePath(c.chosen).string(), c.base);
    }
    EXPECT_EQ(ac23::parentFolder("/p/rev-1/bridge.svxbridge").string(), "/p/rev-1");
    EXPECT_EQ(ac23::parentFolder("bridge.svxbridge").string(), "");
}

TEST(BridgeLink, IsCompactJsonWithTheAnchorInMetres) {
    EXPECT_EQ(ac23::bridgeLinkText("/p/Mračno/bridge.svxbridge", {1.5, -2, 0.25}, 2),
              "{\"anchor_m\":[3.0,-4.0,0.5],\"bridge\":\"selvox-ac23-v1\",\"manifest\":\"/p/Mračno/bridge.svxbridge\"}");
}

TEST(QuoteArgument, SplitsBackToTheSameText) {
    struct Case { const char* text; const char* quoted; };
    const Case cases[] = {
        {"C:\\out\\", "\"C:\\out\\\\\""},
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {"C:\\a\\b", "\"C:\\a\\b\""},
        {"\"", "\"\\\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(platform::quoteArgument(c.text), c.quoted);
    }
}

} // namespace
