// The add-on's menu in the simulated host on prepared packages: registration, the about box,
// cancelled dialogs, placing a package, the link, cut settings, and every failure's message.
#include "addon_harness.h"

#include "platform/text.h"

#include <gtest/gtest.h>


namespace {

namespace fs = std::filesystem;
using addon_testing::errors;
using addon_testing::linkOf;
using addon_testing::parameterValue;
using addon_testing::runHost;
using addon_testing::sectionText;
using nlohmann::json;

// Two paths with the same identity are one file, as with a hard link.
std::uint64_t inode(const fs::path& path) { return testing_support::fileIdentity(path); }

// The asset folders the add-on makes inside a package are its subfolders named ac23-...; their
// order is whatever the directory listing gives.
std::vector<fs::path> assetFolders(const fs::path& package) {
    std::vector<fs::path> folders;
    for (const fs::directory_entry& entry : fs::directory_iterator(package))
        if (entry.is_directory() && entry.path().filename().string().starts_with("ac23-"))
            folders.push_back(entry.path());
    return folders;
}

// Each test gets its own temporary folder for host files and packages.
class AddOnCommands : public ::testing::Test {
protected:
    // A project on three stories, the current one at 3 m.
    json project() const {
        return {{"stories", {{{"index", 0}, {"level", 0.0}}, {{"index", 1}, {"level", 3.0}}, {{"index", 2}, {"level", 6.0}}}},
                {"current_story", 1}};
    }

    // Inserts the package through menu 4 and returns the state.
    json insert(const fs::path& manifest, json state = nullptr, json script = json::array()) {
        // The dialog answer comes before the menu step, so the open dialog that menu 4 raises
        // receives the manifest path; the extra steps follow the insert.
        json steps = json::array({{{"dialog", manifest.string()}}, {{"menu", 4}}});
        steps.insert(steps.end(), script.begin(), script.end());
        // Without a state the three-story project is used.
        return runHost(dir.path(), state.is_null() ? project() : state, steps);
    }

    testing_support::TempDir dir;
};

TEST_F(AddOnCommands, RegistersItsNameAndMenuAndShowsTheAboutBox) {
    // From an empty state, menus 6, 8, 9 and 0 run in turn.
    const json state = runHost(dir.path(), json::object(), json::array({{{"menu", 6}}, {{"menu", 8}}, {{"menu", 9}}, {{"menu", 0}}}));
    EXPECT_EQ(state.at("addon").at("name"), "Selvox Bridge 23");
    EXPECT_EQ(state.at("addon").at("description"),
              "Mračno bodů z Selvoxu přímo v půdorysu a 3D Archicadu 23. Verze 0.3.1.");
    EXPECT_EQ(state.at("addon").at("type"), 1);
    // The items are numbered from 1 in this order, so menu 4 is the package insert used
    // throughout, 5 the cut settings and 6 the about box.
    const json menu = {{"id", 32501},
                       {"title", "Selvox Bridge"},
                       {"submenu", "Mračna bodů"},
                       {"items",
                        {"Vložit vybranou vrstvu z Selvoxu...", "Vložit viditelné vrstvy z Selvoxu...",
                         "Aktualizovat vybraný objekt z Selvoxu", "Vložit připravený balík .svxbridge...",
                         "Doplnit nastavení půdorysu do vybraného objektu", "O doplňku Selvox Bridge",
                         "Vložit mračno bodů ze souboru...", "Zrušit posun počátku projektu"}}};
    EXPECT_EQ(state.at("addon").at("menus"), json::array({menu}));
    const json about = {{"title", "Selvox Bridge"},
                        {"icon", "information"},
                        {"text", "Selvox Bridge 23 – verze 0.3.1\n\nNastavení půdorysného řezu: vyberte objekt a "
                                 "stiskněte Ctrl+T.\nV parametrech objektu nastavte výšku nad aktuálním podlažím a "
                                 "hloubku promítání směrem dolů.\n3D pohled zůstává celý.\n\nZobrazení používá GDL "
                                 "POINTCLOUD."}};
    // A project without an origin shift has none to show or reset.
    const json noShift = {{"title", "Selvox Bridge"}, {"icon", "information"}, {"text", "Projekt nemá uložený posun počátku."}};
    // Menus 9 and 0 lie outside the eight items, so the two boxes come from menus 6 and 8 alone.
    EXPECT_EQ(state.at("message_boxes"), json::array({about, noShift})) << "items 9 and 0 do nothing";
    EXPECT_EQ(state.at("report"), json::array());
}

TEST_F(AddOnCommands, CancelledDialogsEndTheCommandSilently) {
    // The dialog is answered null, as a cancel, and each command ends before touching the project.
    const json state = runHost(dir.path(), project(),
                               json::array({{{"menu", 1}}, {{"dialog", nullptr}}, {{"menu", 2}}, {{"menu", 4}},
                                            {{"menu", 7}}}));
    EXPECT_EQ(state.at("message_boxes"), json::array());
    EXPECT_EQ(state.at("report"), json::array());
    EXPECT_EQ(state.at("process_windows"), json::array());
    EXPECT_EQ(state.at("elements"), json::array());
    const json& dialogs = state.at("dialogs");
    // Four dialogs are recorded, one per command that raises one; the second is not checked here.
    ASSERT_EQ(dialogs.size(), 4u);
    EXPECT_EQ(dialogs[0], (json{{"kind", "save"}, {"title", "Umístění nového balíku Selvox Bridge"},
                                {"filter", "Selvox Bridge (*.svxbridge)|*.svxbridge"}, {"answer", nullptr}}));
    EXPECT_EQ(dialogs[2], (json{{"kind", "open"}, {"title", "Otevřít balík Selvox Bridge"},
                                {"filter", "Selvox Bridge (*.svxbridge)|*.svxbridge"}, {"answer", nullptr}}));
    EXPECT_EQ(dialogs[3], (json{{"kind", "open"},
                                {"title", "Vložit mračno bodů ze souboru"},
                                {"filter", "Mračna bodů (E57, LAS, LAZ, PLY, PCD, PTS, XYZ, TXT, CSV, ASC)|"
                                           "*.e57;*.las;*.laz;*.ply;*.pcd;*.pts;*.xyz;*.txt;*.csv;*.asc"},
                                {"answer", nullptr}}));
}

TEST_F(AddOnCommands, APreparedPackageIsPlacedAtItsAnchorOnTheCurrentStoryWithItsLink) {
    // Two layers: the first at (10, 20, 3), the second at (12, 18, 2.5).
    const fs::path manifest = addon_testing::writeNativePackage(dir / "pkg", {{10, 20, 3}, {12, 18, 2.5}});
    const json state = insert(manifest);
    EXPECT_EQ(errors(state), std::vector<std::string>{});
    EXPECT_EQ(state.at("report"), json::array({"Selvox Bridge: point cloud inserted in the native floor plan and 3D model."}));
    EXPECT_EQ(state.at("undo"), json::array({"Selvox: vložit / aktualizovat mračno"}));

    const std::vector<fs::path> folders = assetFolders(dir / "pkg");
    // One insert makes one asset folder, which is also registered as a library folder.
    ASSERT_EQ(folders.size(), 1u);
    const std::string folderName = folders[0].filename().string();
    EXPECT_EQ(state.at("library_folders"), json::array({folders[0].string()}));
    for (int i = 1; i <= 2; ++i) {
        const fs::path asset = folders[0] / ("selvox-" + folderName + "-" + std::to_string(i) + ".gspc");
        // Each asset has the same file identity as its package cloud.
        EXPECT_EQ(inode(asset), inode(dir / "pkg" / ("cloud-" + std::to_string(i) + ".gspc"))) << "linked, not copied";
    }

    ASSERT_EQ(state.at("library_parts").size(), 1u);
    const json& part = state["library_parts"][0];
    EXPECT_EQ(part.at("name"), "Selvox " + folderName);
    EXPECT_EQ(part.at("location"), folders[0].string());
    EXPECT_EQ(part.at("type"), 4);
    EXPECT_EQ(part.at("placeable"), true);
    // The host names its own revision of the built-in part; the object's parent has a null one.
    EXPECT_EQ(part.at("parent_unique_id"), "{6B3BC0D6-24D4-4E5F-A2B7-4F4A58F2B2DE}-{00000000-0000-0000-0000-000000000000}");
    std::vector<std::string> codes;
    for (const json& section : part.at("sections"))
        codes.push_back(section.at("code"));
    EXPECT_EQ(codes, (std::vector<std::string>{"TXTC", "CSD3", "CSD2", "CSLV", "DRAP"}));
    EXPECT_EQ(sectionText(part, "TXTC"), "Selvox Bridge 23 object. Assets are in the linked bridge library.\n");
    EXPECT_EQ(sectionText(part, "CSD2"), "PROJECT2 3, 270, 2\n");
    EXPECT_EQ(sectionText(part, "CSLV"), "VALUES \"svx_projection_depth\" RANGE (0, )\n");
    const std::string script = sectionText(part, "CSD3");
    // The cut top is the current story's elevation plus the cut height, measured from the object's
    // own height; MAX keeps the depth above zero, so the bottom always lies below the top.
    EXPECT_TRUE(script.starts_with("_svx_top = GLOB_CSTORY_ELEV + svx_cut_height - SYMB_POS_Z\n"
                                   "_svx_bottom = _svx_top - MAX(svx_projection_depth, 0.000001)\nADD 0, 0, 0\nMUL 1, 1, 1\n"))
        << script;
    // The second layer is offset from the first anchor: (12 - 10, 18 - 20, 2.5 - 3) gives 2, -2,
    // -0.5.
    EXPECT_NE(script.find("ADD 2, -2, -0.5\n"), std::string::npos);
    EXPECT_NE(script.find("POINTCLOUD \"selvox-" + folderName + "-2.gspc\"\n"), std::string::npos);
    // The defaults: plan clip on, a cut 1.2 m above the story and a projection depth of 0.1 m.
    const json parameters = {
        {{"name", "svx_plan_clip"}, {"type", "boolean"}, {"value", 1.0}, {"description", "Omezit půdorys řezem"}},
        {{"name", "svx_cut_height"}, {"type", "length"}, {"value", 1.2}, {"description", "Výška řezu nad podlažím"}},
        {{"name", "svx_projection_depth"}, {"type", "length"}, {"value", 0.1}, {"description", "Hloubka promítání pod řezem"}}};
    EXPECT_EQ(part.at("parameters"), parameters);

    ASSERT_EQ(state.at("elements").size(), 1u);
    const json& element = state["elements"][0];
    EXPECT_EQ(element.at("library_part"), part.at("index"));
    EXPECT_EQ(element.at("story"), 1);
    // The object sits at the first anchor's x and y; that anchor's height of 3 m equals the
    // current story's level, and the elevation is 0.
    EXPECT_EQ(element.at("x"), 10.0);
    EXPECT_EQ(element.at("y"), 20.0);
    EXPECT_EQ(element.at("elevation"), 0.0);
    EXPECT_EQ(element.at("angle"), 0.0) << "unrotated, whatever the defaults say";
    EXPECT_EQ(element.at("mirrored"), false);
    EXPECT_EQ(element.at("x_ratio"), 1.0);
    // The element carries the same parameter values as its library part.
    EXPECT_EQ(element.at("parameters"), parameters);
    EXPECT_EQ(element.at("user_data").at("version"), 1);
    EXPECT_EQ(element.at("user_data").at("platform"), 0x5757);
    EXPECT_EQ(element.at("user_data").at("flags"), 0);
    // The link keeps the first layer's anchor and the manifest path under the bridge name
    // selvox-ac23-v1.
    EXPECT_EQ(linkOf(element), (json{{"anchor_m", {10.0, 20.0, 3.0}}, {"bridge", "selvox-ac23-v1"},
                                     {"manifest", manifest.string()}}));
}

TEST_F(AddOnCommands, CutSettingsTwiceMakeTwoAssetFoldersAndKeepTheUsersValues) {
    const fs::path manifest = addon_testing::writeNativePackage(dir / "pkg", {{1, 2, 3}});
    json state = insert(manifest);
    ASSERT_EQ(state.at("elements").size(), 1u);
    const std::string guid = state["elements"][0].at("guid");
    // The object is moved and all three cut parameters changed before the first rebuild, then two
    // of them changed again before the second.
    state = runHost(dir.path(), state,
                    json::array({{{"move", {{"element", guid}, {"x", 7.0}, {"y", 8.0}, {"elevation", 0.5}}}},
                                 {{"set_parameter", {{"element", guid}, {"name", "svx_cut_height"}, {"value", 0}}}},
                                 {{"set_parameter", {{"element", guid}, {"name", "svx_plan_clip"}, {"value", false}}}},
                                 {{"set_parameter", {{"element", guid}, {"name", "svx_projection_depth"}, {"value", 0}}}},
                                 {{"select", {guid}}},
                                 {{"menu", 5}},
                                 {{"set_parameter", {{"element", guid}, {"name", "svx_cut_height"}, {"value", 2.4}}}},
                                 {{"set_parameter", {{"element", guid}, {"name", "svx_projection_depth"}, {"value", 0.3}}}},
                                 {{"menu", 5}}}));
    EXPECT_EQ(errors(state), std::vector<std::string>{});
    // The insert and each of the two rebuilds make an asset folder and a library part of their
    // own: 1 + 2 = 3.
    EXPECT_EQ(assetFolders(dir / "pkg").size(), 3u);
    EXPECT_EQ(state.at("library_parts").size(), 3u);
    ASSERT_EQ(state.at("elements").size(), 1u);
    const json& element = state["elements"][0];
    // The element now uses the newest of the three parts.
    EXPECT_EQ(element.at("library_part"), 3);
    EXPECT_EQ(parameterValue(element, "svx_cut_height"), 2.4);
    EXPECT_EQ(parameterValue(element, "svx_plan_clip"), 0.0) << "switched off stays off";
    EXPECT_EQ(parameterValue(element, "svx_projection_depth"), 0.3);
    // The rebuilds keep the user's position, while the link keeps the anchor of the original
    // package.
    EXPECT_EQ(element.at("x"), 7.0);
    EXPECT_EQ(element.at("y"), 8.0);
    EXPECT_EQ(element.at("elevation"), 0.5);
    EXPECT_EQ(linkOf(element).at("anchor_m"), json({1.0, 2.0, 3.0}));
    EXPECT_EQ(linkOf(element).at("manifest"), manifest.string());
    // One report line and one undo step each for the insert and the two rebuilds.
    EXPECT_EQ(state.at("report").size(), 3u);
    EXPECT_EQ(state.at("undo").size(), 3u);
}

TEST_F(AddOnCommands, ADepthOfZeroIsReplacedAndACutHeightOfZeroKept) {
    const fs::path manifest = addon_testing::writeNativePackage(dir / "pkg", {{0, 0, 0}});
    json state = insert(manifest);
    const std::string guid = state["elements"][0].at("guid");
    state = runHost(dir.path(), state,
                    json::array({{{"set_parameter", {{"element", guid}, {"name", "svx_cut_height"}, {"value", 0}}}},
                                 {{"set_parameter", {{"element", guid}, {"name", "svx_projection_depth"}, {"value", 0}}}},
                                 {{"select", {guid}}},
                                 {{"menu", 5}}}));
    // A cut height of 0 is kept as a valid value, while a depth of 0 falls back to the default
    // 0.1.
    EXPECT_EQ(parameterValue(state["elements"][0], "svx_cut_height"), 0.0);
    EXPECT_EQ(parameterValue(state["elements"][0], "svx_projection_depth"), 0.1);
}

TEST_F(AddOnCommands, AnObjectWithoutCutParametersGetsTheDefaultsAndOddOnesArePassedOver) {
    const fs::path manifest = addon_testing::writeNativePackage(dir / "pkg", {{0, 0, 0}});
    json state = insert(manifest);
    json& element = state["elements"][0];
    // An older object: no plan clip at all, a cut height of another type and then a usable one.
    element["parameters"] = {{{"name", "svx_cut_height"}, {"type", "real"}, {"value", 5.0}},
                             {{"name", "svx_cut_height"}, {"type", "length"}, {"value", 1.7}},
                             {{"name", "svx_projection_depth"}, {"type", "length"}, {"value", 0.2}, {"array", true}},
                             {{"name", "A"}, {"type", "length"}, {"value", 9.0}}};
    // The rebuild takes each cut parameter from an entry with its name, the length type and no
    // array flag, fills in defaults where none qualifies and drops foreign ones.
    state = runHost(dir.path(), state, json::array({{{"select", {element.at("guid")}}}, {{"menu", 5}}}));
    const json& rebuilt = state["elements"][0];
    // No entry at all, so the default 1.0.
    EXPECT_EQ(parameterValue(rebuilt, "svx_plan_clip"), 1.0);
    // The real-typed 5.0 is passed over for the length-typed 1.7.
    EXPECT_EQ(parameterValue(rebuilt, "svx_cut_height"), 1.7);
    // The array-flagged entry does not count, so the default 0.1 applies.
    EXPECT_EQ(parameterValue(rebuilt, "svx_projection_depth"), 0.1);
    EXPECT_EQ(rebuilt.at("parameters").size(), 3u) << "only the part's own parameters";
}

TEST_F(AddOnCommands, SelectionAndLinkFailuresNameWhatIsWrong) {
    const fs::path manifest = addon_testing::writeNativePackage(dir / "pkg", {{0, 0, 0}});
    json state = insert(manifest);
    const json placed = state["elements"][0];
    // Copies the placed element under its own guid, with user data holding the text as lowercase
    // hex, the encoding linkOf decodes.
    const auto withLink = [&](const std::string& guid, const std::string& text) {
        json element = placed;
        element["guid"] = guid;
        std::string hex;
        for (unsigned char c : text) {
            const char digits[] = "0123456789abcdef";
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        element["user_data"] = {{"version", 1}, {"platform", 0x5757}, {"flags", 0}, {"data_hex", hex}};
        return element;
    };
    json unlinked = placed;
    unlinked["guid"] = "00000000-0000-4000-8000-000000000002";
    // An element with no user data at all.
    unlinked["user_data"] = nullptr;
    json wall = placed;
    wall["guid"] = "00000000-0000-4000-8000-000000000001";
    wall["type"] = "wall";
    state["elements"].push_back(wall);
    state["elements"].push_back(unlinked);
    // Valid JSON, but a foreign bridge name.
    state["elements"].push_back(withLink("00000000-0000-4000-8000-000000000003", R"({"bridge":"other-v1"})"));
    state["elements"].push_back(withLink("00000000-0000-4000-8000-000000000004", "not json"));
    // The right bridge and a real manifest, but no anchor_m.
    state["elements"].push_back(
        withLink("00000000-0000-4000-8000-000000000005",
                 json{{"bridge", "selvox-ac23-v1"}, {"manifest", platform::utf8FromPath(manifest)}}.dump()));
    // The right bridge, but no manifest key.
    state["elements"].push_back(withLink("00000000-0000-4000-8000-000000000006", R"({"bridge":"selvox-ac23-v1"})"));
    // A manifest path that does not exist.
    state["elements"].push_back(withLink("00000000-0000-4000-8000-000000000007",
                                         R"({"bridge":"selvox-ac23-v1","manifest":"/gone/bridge.svxbridge"})"));
    // A link over 64 KiB is not read at all, however sound its text.
    state["elements"].push_back(withLink("00000000-0000-4000-8000-000000000008",
                                         json{{"anchor_m", {0, 0, 0}},
                                              {"bridge", "selvox-ac23-v1"},
                                              {"manifest", platform::utf8FromPath(manifest)}}
                                                 .dump() +
                                             std::string(65536, ' ')));
    // Clearing the insert's report lines the report up with the cases.
    state["report"] = json::array();
    const std::string none = "Select exactly one Selvox Bridge object in Archicad";
    struct Case { json selection; int menu; std::string error; };
    // Each case selects the listed elements and runs menu 3 or 5; both commands reject an empty
    // selection and the wall with the same messages.
    const Case cases[] = {
        {json::array(), 3, none},
        {json::array(), 5, none},
        {{placed.at("guid"), wall.at("guid")}, 5, none},
        {{wall.at("guid")}, 5, "Selection is not a Selvox object"},
        {{wall.at("guid")}, 3, "Selection is not a Selvox object"},
        {{"00000000-0000-4000-8000-000000000002"}, 5, "Selected object has no Selvox link (Archicad error -2130313177)"},
        {{"00000000-0000-4000-8000-000000000003"}, 5, "Selection is not a Selvox Bridge object"},
        {{"00000000-0000-4000-8000-000000000004"}, 5,
         "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value - invalid "
         "literal; last read: 'no'"},
        {{"00000000-0000-4000-8000-000000000005"}, 5, "[json.exception.type_error.302] type must be number, but is null"},
        {{"00000000-0000-4000-8000-000000000006"}, 5, "[json.exception.type_error.302] type must be string, but is null"},
        {{"00000000-0000-4000-8000-000000000007"}, 5, "Cannot read /gone/bridge.svxbridge"},
        {{"00000000-0000-4000-8000-000000000008"}, 5,
         "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
         "unexpected end of input; expected '[', '{', or a literal"},
    };
    json script = json::array();
    for (const Case& c : cases) {
        script.push_back({{"select", c.selection}});
        script.push_back({{"menu", c.menu}});
    }
    const std::size_t foldersBefore = assetFolders(dir / "pkg").size();
    const json after = runHost(dir.path(), state, script);
    const std::vector<std::string> shown = errors(after);
    // Every case shows exactly one error box, in order.
    ASSERT_EQ(shown.size(), std::size(cases));
    for (std::size_t i = 0; i < shown.size(); ++i) {
        EXPECT_EQ(shown[i], cases[i].error);
        // The report repeats each error after the Selvox Bridge: prefix.
        EXPECT_EQ(after["report"][i], "Selvox Bridge: " + cases[i].error);
    }
    EXPECT_EQ(after.at("elements"), state.at("elements")) << "no element changed";
    // No case creates a library part.
    EXPECT_EQ(after.at("library_parts").size(), 1u);
    EXPECT_EQ(assetFolders(dir / "pkg").size(), foldersBefore + 1) << "only the link without an anchor got that far";
}

// Each host step of writing the object and placing it, failing with its own code.
TEST_F(AddOnCommands, AHostFailureInEachStepIsReportedWithItsCode) {
    // Each case arms a failure with code -1234 for one host operation, then answers the dialog and
    // inserts the package again.
    const fs::path manifest = addon_testing::writeNativePackage(dir / "pkg", {{0, 0, 0}});
    struct Case { const char* operation; const char* message; };
    const Case cases[] = {
        {"locationCreate", "Register bridge library"},
        {"addLibraryFolder", "Register bridge library"},
        {"builtInPartUniqueId", "Create Selvox model object"},
        {"libraryPartCreate", "Create Selvox model object"},
        {"libraryPartSectionNew", "Create GDL section"},
        {"libraryPartSectionWrite", "Write GDL section"},
        {"libraryPartSectionEnd", "Finish GDL section"},
        {"memoryNew", "Create GDL parameters"},
        {"parameterSection", "Create GDL parameters"},
        {"libraryPartSectionAdd", "Write GDL parameters"},
        {"libraryPartSave", "Save Selvox GDL object"},
        {"undoableCommand", "Place Selvox object"},
        {"elementDefaults", "Place Selvox object"},
        {"libraryPartParameters", "Place Selvox object"},
        {"storySettings", "Place Selvox object"},
        {"elementCreate", "Place Selvox object"},
    };
    json script = json::array();
    for (const Case& c : cases) {
        script.push_back({{"fail", {{"operation", c.operation}, {"code", -1234}}}});
        script.push_back({{"dialog", manifest.string()}});
        script.push_back({{"menu", 4}});
    }
    // The link cannot be stored: the placement is undone and reported with the general code.
    script.push_back({{"fail", {{"operation", "elementUserDataSet"}, {"code", -1234}}}});
    script.push_back({{"dialog", manifest.string()}});
    script.push_back({{"menu", 4}});
    const json state = runHost(dir.path(), project(), script);
    const std::vector<std::string> shown = errors(state);
    ASSERT_EQ(shown.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(shown[i], std::string(cases[i].message) + " (Archicad error -1234)") << cases[i].operation;
    EXPECT_EQ(shown.back(), "Place Selvox object (Archicad error 1398145025)");
    // None of the seventeen attempts leaves an element behind.
    EXPECT_EQ(state.at("elements"), json::array()) << "nothing placed";
    // Nor an undo step, the placement undone when storing the link failed.
    EXPECT_EQ(state.at("undo"), json::array());
}

TEST_F(AddOnCommands, HostFailuresOnAPlacedObjectAreReportedWithTheirCodes) {
    const fs::path manifest = addon_testing::writeNativePackage(dir / "pkg", {{0, 0, 0}});
    json state = insert(manifest);
    const std::string guid = state["elements"][0].at("guid");
    // Clearing the insert's report leaves only what these cases write.
    state["report"] = json::array();
    struct Case { const char* operation; const char* message; };
    const Case cases[] = {
        {"selection", "Read selection"},
        {"elementGet", "Read selected object"},
        {"elementUserDataGet", "Selected object has no Selvox link"},
        {"elementParameters", "Place Selvox object"},
        {"elementChange", "Place Selvox object"},
    };
    // The object is selected once; each case then arms a failure with code 77 and runs the cut
    // settings.
    json script = json::array({{{"select", {guid}}}});
    for (const Case& c : cases) {
        script.push_back({{"fail", {{"operation", c.operation}, {"code", 77}}}});
        script.push_back({{"menu", 5}});
    }
    const json after = runHost(dir.path(), state, script);
    const std::vector<std::string> shown = errors(after);
    ASSERT_EQ(shown.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(shown[i], std::string(cases[i].message) + " (Archicad error 77)");
    // The object is unchanged after every failure.
    EXPECT_EQ(after.at("elements"), state.at("elements"));
}

} // namespace
