// The pure parts of inserting point files: the origin shift of far clouds, the bridge's progress
// file as the runner reads it, and the options of a recorded file import.
#include "archicad23/archicad23.h"
#include "archicad23/detail/commands.h"

#include "test_support.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using ac23::Anchor;
using nlohmann::json;

// Each axis is compared exactly, so a shift must come out as exact whole values, and a failing
// axis is reported on its own.
void expectAnchor(const Anchor& actual, const Anchor& expected) {
    EXPECT_EQ(actual.x, expected.x);
    EXPECT_EQ(actual.y, expected.y);
    EXPECT_EQ(actual.z, expected.z);
}

// The first three cases put the cut on the horizontal distance rather than on each axis: 9.9 km
// keeps local coordinates, while 8000, 8000 is about 11.3 km and shifts. Far axes round to the
// nearest kilometre: 4999600.25 becomes 5000000, -3210499.9 becomes -3210000, -20600 becomes
// -21000. A height such as 180 stays unshifted, but 15000 is kept whole because it is far itself.
TEST(OriginShift, FarCloudsLoseWholeKilometresAndHeightsStayUnlessThemselvesFar) {
    struct Case { Anchor anchor; Anchor shift; };
    const Case cases[] = {
        {{10, 20, 3}, {0, 0, 0}},
        {{7000, 7000, 500}, {0, 0, 0}},              // 9.9 km away: local coordinates
        {{8000, 8000, 0}, {8000, 8000, 0}},          // 11.3 km away, though each axis is below 10 km
        {{4999600.25, 5400300.5, 180}, {5000000, 5400000, 0}},
        {{-3210499.9, 100, 15000}, {-3210000, 0, 15000}},
        {{0, 0, -20600}, {0, 0, -21000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.anchor.x << ", " << c.anchor.y << ", " << c.anchor.z);
        expectAnchor(ac23::originShiftFor(c.anchor), c.shift);
    }
}

// A far cloud with a project shift takes that shift unchanged. Without one it gets its own rounded
// shift: 5003600 becomes 5004000. A near cloud gets no shift even when the project has one.
TEST(OriginShift, AFarCloudTakesTheProjectsShiftAndANearOneNone) {
    const Anchor project{5000000, 5400000, 0};
    expectAnchor(ac23::chooseOriginShift({5003600, 5401000, 200}, project), project);
    expectAnchor(ac23::chooseOriginShift({5003600, 5401000, 200}, std::nullopt), {5004000, 5401000, 0});
    expectAnchor(ac23::chooseOriginShift({12, -3, 1}, project), {0, 0, 0});
}

TEST(BridgeProgress, OnlyAWholeProgressDocumentIsRead) {
    testing_support::TempDir dir;
    const fs::path file = dir / "progress.json";
    using Progress = ac23::BridgeProgress;
    struct Case { std::string text; std::optional<Progress> progress; };
    // The expected values list layer, layers, done, total and pass. So done 1500 against total
    // 1000 is clamped to 1000, and -4 becomes 0. A total of 0 leaves done as read. Truncated text,
    // a missing pass field, a string number, an array and a document padded to over 5000 bytes all
    // read as nothing.
    const Case cases[] = {
        {R"({"done":400,"layer":2,"layer_done":0,"layer_total":0,"layers":3,"pass":1,"total":1000})",
         Progress{2, 3, 400, 1000, 1}},
        {R"({"done":5,"layer":1,"layers":1,"pass":1,"total":0})", Progress{1, 1, 5, 0, 1}},
        {R"({"done":1500,"layer":1,"layers":1,"pass":1,"total":1000})", Progress{1, 1, 1000, 1000, 1}},
        {R"({"done":-4,"layer":1,"layers":1,"pass":1,"total":10})", Progress{1, 1, 0, 10, 1}},
        {"", std::nullopt},
        {R"({"done":400,"lay)", std::nullopt},
        {R"({"done":400,"layer":1,"layers":1,"total":1000})", std::nullopt},
        {R"({"done":"400","layer":1,"layers":1,"pass":1,"total":1000})", std::nullopt},
        {R"([400, 1000])", std::nullopt},
        {R"({"done":1,"layer":1,"layers":1,"pass":1,"total":2,"pad":")" + std::string(5000, 'x') + "\"}",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        // One file is overwritten for each case, so no earlier case can leak into the next.
        testing_support::writeFile(file, c.text);
        EXPECT_EQ(ac23::readBridgeProgress(file), c.progress);
    }
    EXPECT_EQ(ac23::readBridgeProgress(dir / "missing.json"), std::nullopt);
    // A missing path and a directory both give nullopt rather than an error.
    EXPECT_EQ(ac23::readBridgeProgress(dir.path()), std::nullopt) << "a folder is no progress file";
}

TEST(FileImportOptions, TheRecordedOptionsBecomeTheBridgesArgumentsAgain) {
    struct Case { json options; std::vector<std::string> arguments; };
    // Null options and a negative max_points produce no flag. A null document gives no arguments
    // at all. Numbers are printed as in the JSON, e.g. 0.001.
    const Case cases[] = {
        {{{"unit_scale", nullptr}, {"max_points", 30000000}, {"spacing", nullptr}}, {"--max-points", "30000000"}},
        {{{"unit_scale", 0.001}, {"max_points", nullptr}, {"spacing", 0.02}},
         {"--unit-scale", "0.001", "--spacing", "0.02"}},
        {{{"max_points", -5}}, {}},
        {nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.dump());
        EXPECT_EQ(ac23::fileImportOptions(c.options), c.arguments);
    }
}

// The question names the widest layer in doubt, from its bounds in metres; layers not in doubt,
// however wide, and layers without bounds do not make one.
TEST(UnitQuestion, NamesTheWidestLayerInDoubt) {
    const auto layer = [](const char* name, double width, const json& doubt) {
        // The width lies along y, from -width to 0, so the layer is that many metres wide. A null
        // doubt leaves out the unit_in_doubt key.
        json entry = {{"name", name}, {"bounds", {{"min", {0, -width, 0}}, {"max", {1, 0, 2}}}}};
        if (!doubt.is_null())
            entry["unit_in_doubt"] = doubt;
        return entry;
    };
    struct Case {
        const char* name;
        json layers;
        std::optional<std::string> start;
    };
    // B's 9000.6 is rounded to 9001 in the text, and C's wider 90000 is ignored because it is not
    // in doubt. Missing or malformed bounds give 0 m. A non-object entry is skipped, and a doubt
    // of 1 is not taken as true.
    const Case cases[] = {
        {"two in doubt", {layer("A", 6000, true), layer("B", 9000.6, true), layer("C", 90000, false)},
         "Vrstva „B“ má na šířku 9001 m"},
        {"none in doubt", {layer("A", 6000, false), layer("B", 9000, nullptr)}, std::nullopt},
        {"no bounds", {{{"name", "D"}, {"unit_in_doubt", true}}}, "Vrstva „D“ má na šířku 0 m"},
        {"bounds of another shape", {{{"name", "F"}, {"unit_in_doubt", true}, {"bounds", {{"min", 1}}}}},
         "Vrstva „F“ má na šířku 0 m"},
        {"no object", {1, layer("G", 7000, true)}, "Vrstva „G“ má na šířku 7000 m"},
        {"a doubt that is no boolean", {layer("E", 6000, 1)}, std::nullopt},
        {"no layers", json::array(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> question = ac23::unitQuestion({{"layers", c.layers}});
        // This is an assert, so the dereference of c.start below only runs when both the question
        // and the expected start exist.
        ASSERT_EQ(question.has_value(), c.start.has_value());
        if (question) {
            EXPECT_TRUE(question->starts_with(*c.start)) << *question;
        }
    }
}

} // namespace
