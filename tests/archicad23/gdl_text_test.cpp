// The pure texts of the add-on: GDL numbers and the 3D script, the base path
// of a chosen package and the bridge link.
#include "archicad23/archicad23.h"

#include "platform/text.h"

#include <gtest/gtest.h>


namespace {


// Each case pins the text gdlNumber writes: 17 significant digits so the double reads back
// unchanged, then trailing zeros dropped. So 0.1 shows its binary error as 0.10000000000000001,
// while 0.001 and -2.5 stay short. Very large and very small values switch to exponent form with
// at least two exponent digits.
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

// Builds the text expected for one asset: move by its offset from the anchor, scale by s, and in
// plan views with svx_plan_clip set, add two cut planes. The upper one sits at _svx_top and the
// lower one, turned by ROTX 180, at _svx_bottom. Each ADDZ is divided by s because it comes after
// the MUL. Each DEL drops the transformations added just before it. The last DEL 2 undoes the ADD
// and MUL, so the next block starts from the anchor again.
std::string block(const std::string& dx, const std::string& dy, const std::string& dz, const std::string& s,
                  const std::string& file) {
    return "ADD " + dx + ", " + dy + ", " + dz + "\nMUL " + s + ", " + s + ", " + s +
           "\nIF GLOB_VIEW_TYPE = 2 AND svx_plan_clip THEN\n  ADDZ (_svx_top - (" + dz + ")) / " + s +
           "\n  CUTPLANE\n  DEL 1\n  ADDZ (_svx_bottom - (" + dz + ")) / " + s +
           "\n  ROTX 180\n  CUTPLANE\n  DEL 2\nENDIF\nPOINTCLOUD \"" + file +
           "\"\nIF GLOB_VIEW_TYPE = 2 AND svx_plan_clip THEN\n  CUTEND\n  CUTEND\nENDIF\nDEL 2\n";
}

// The shared head: the cut's top is the current story's elevation plus svx_cut_height, taken
// relative to the object's own placement. The bottom lies svx_projection_depth below it, and never
// less than 0.000001 below.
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
    // The parenthesised -2.5 makes the local top _svx_top + 2.5, so an asset 2.5 below the anchor
    // still cuts at the same absolute height as one placed at the anchor.
    EXPECT_NE(script.find("\n  ADDZ (_svx_top - (-2.5)) / 1\n"), std::string::npos);
}

TEST(GdlScript, EachAssetHasItsBlockAndTheHeadComesOnce) {
    const ac23::NativeAsset assets[] = {{"one.gspc", 5, 5, 1}, {"two.gspc", 5.1, 4, 1}};
    // The offset is multiplied by the second argument, the same factor the MUL uses. For two.gspc,
    // (5.1 - 5) * 2 gives 0.19999999999999929 in doubles and (4 - 5) * 2 gives -2, while its z
    // equals the anchor's and stays 0.
    EXPECT_EQ(ac23::gdlScript3D(assets, 2, {5, 5, 1}),
              std::string(kScriptHead) + block("0", "0", "0", "2", "one.gspc") +
                  block("0.19999999999999929", "-2", "0", "2", "two.gspc"));
}

TEST(PackagePaths, TheBaseEndsBeforeTheFileNamesLastFullStop) {
    struct Case { const char* chosen; const char* base; };
    // Only the final component loses its extension, at its last full stop; a name with no full
    // stop is kept whole.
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
    // A bare file name has an empty parent folder, not ".".
    EXPECT_EQ(ac23::parentFolder("bridge.svxbridge").string(), "");
}

// A refresh's folder carries one "-refresh" suffix however often the package was refreshed.
TEST(PackagePaths, ARefreshReplacesTheSuffixOfAnEarlierRefresh) {
    struct Case { const char* folder; const char* base; };
    // Only a "-refresh-" followed by an upper-case GUID of all 36 characters, at the end of the
    // last component, is replaced. Lower case, one digit short, an underscore, or a match in a
    // parent folder all keep the whole name and gain "-refresh". A name that is nothing but the
    // suffix becomes a bare "-refresh".
    const Case cases[] = {
        {"/p/site-6F9619FF-8B86-D011-B42D-00C04FC964FF", "/p/site-6F9619FF-8B86-D011-B42D-00C04FC964FF-refresh"},
        {"/p/site-6F9619FF-8B86-D011-B42D-00C04FC964FF-refresh-0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3",
         "/p/site-6F9619FF-8B86-D011-B42D-00C04FC964FF-refresh"},
        // Not a GUID as a refresh writes it: an ordinary name that happens to look similar.
        {"/p/site-refresh-0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", "/p/site-refresh-0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3-refresh"},
        {"/p/site-refresh-0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D", "/p/site-refresh-0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D-refresh"},
        {"/p/site-refresh_0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3", "/p/site-refresh_0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3-refresh"},
        {"/p/-refresh-0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3/site", "/p/-refresh-0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3/site-refresh"},
        {"-refresh-0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3", "-refresh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(ac23::refreshBasePath(c.folder).string(), c.base);
    }
}

TEST(BridgeLink, IsCompactJsonWithTheAnchorInMetres) {
    // The anchor is multiplied by the third argument, so 1.5 times 2 gives 3.0. Numbers keep a
    // ".0", keys come in alphabetical order without spaces, and the non-ASCII path stays raw UTF-8
    // rather than escaped.
    EXPECT_EQ(ac23::bridgeLinkText(platform::pathFromUtf8("/p/Mračno/bridge.svxbridge"), {1.5, -2, 0.25}, 2),
              "{\"anchor_m\":[3.0,-4.0,0.5],\"bridge\":\"selvox-ac23-v1\",\"manifest\":\"/p/Mračno/bridge.svxbridge\"}");
}

TEST(QuoteArgument, SplitsBackToTheSameText) {
    struct Case { const char* text; const char* quoted; };
    // Backslashes are doubled only when a quote follows them, counting the closing quote, so a
    // trailing backslash doubles while C:\a\b passes unchanged. A run of n backslashes before an
    // embedded quote becomes 2n+1, the last one escaping the quote. Empty text becomes a pair of
    // quotes.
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
