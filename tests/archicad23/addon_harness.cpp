/*
 * Runs the add-on in archicad-sim through files, builds the packages it reads and picks values out
 * of the state it writes. runHost writes the state and script as JSON into the work folder, starts
 * the simulator with the module on them, and parses the result file the simulator writes back. The
 * other functions either prepare input on disk (a GSPC cloud, a package with its manifest, a lone
 * copy of the module) or read a resulting state document, the readers turning a missing entry into
 * a non-fatal gtest failure.
 */
#include "addon_harness.h"

#include "platform/system.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <optional>

namespace addon_testing {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path addonModule() {
    // The environment variable, when set, wins over the module path built in as ADDON_MODULE; its
    // text is taken as UTF-8.
    if (const std::optional<std::string> installed = platform::environmentVariable("SELVOX_TEST_ADDON_MODULE"))
        return platform::pathFromUtf8(*installed);
    return ADDON_MODULE;
}

json runHost(const fs::path& work, const json& state, const json& script, const fs::path& module,
             const testing_support::EnvironmentChanges& environment) {
    // The counter numbers each run in this process, so host-1, host-2 and so on never overwrite
    // one another's state, script and result files in one work folder.
    static int run = 0;
    const std::string name = "host-" + std::to_string(++run);
    testing_support::writeFile(work / (name + "-state.json"), state.dump());
    testing_support::writeFile(work / (name + "-script.json"), script.dump());
    const testing_support::ProcessResult result = testing_support::runProcess(
        ARCHICAD_SIM,
        {"--addon", module.string(), "--state", (work / (name + "-state.json")).string(), "--script",
         (work / (name + "-script.json")).string(), "--out", (work / (name + "-result.json")).string()},
        environment);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // After a failed simulator run the empty object makes later at() lookups throw instead of
    // reading a result file that may not exist.
    if (result.exitCode != 0)
        return json::object();
    const json out = json::parse(testing_support::readFile(work / (name + "-result.json")));
    // Every run must end with the simulator holding no host objects for the add-on.
    EXPECT_EQ(out.at("host_objects_held"), 0) << "the add-on released everything the host gave it";
    return out;
}

void writeNativeCloud(const fs::path& file, std::uint64_t count, std::uint32_t version) {
    // Layout: the four bytes GSPC, the version as four little-endian bytes, 24 zero bytes, then 15
    // bytes of 0x01 per record; count 10 gives 4 + 4 + 24 + 150 = 182 bytes.
    std::string bytes = "GSPC";
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<char>((version >> (8 * i)) & 0xFF));
    bytes.append(24, '\0');
    bytes.append(count * 15, '\x01');
    testing_support::writeFile(file, bytes);
}

fs::path writeNativePackage(const fs::path& folder, const std::vector<std::array<double, 3>>& anchors,
                            std::uint64_t count) {
    fs::create_directories(folder);
    json layers = json::array();
    for (std::size_t i = 0; i < anchors.size(); ++i) {
        // Layer i gets the file cloud-<i+1>.gspc but the id layer<i>, so the first anchor has
        // cloud-1.gspc and layer0; every layer has the same count and null bounds.
        const std::string file = "cloud-" + std::to_string(i + 1) + ".gspc";
        writeNativeCloud(folder / file, count);
        layers.push_back({{"anchor_m", anchors[i]}, {"count", count}, {"file", file}, {"id", "layer" + std::to_string(i)},
                          {"name", "Sken"}, {"bounds", nullptr}});
    }
    const json manifest = {{"display_colors", true}, {"format", "selvox-archicad-bridge"}, {"layers", layers},
                           {"metres_per_unit", 1.0},  {"pid", 1},       {"project", "/p/Site.qmp"},
                           {"source_unit", "m"},      {"transfer_format", "gspc-v2"}, {"version", 1}};
    // Indented by two; nlohmann::json sorts the keys either way.
    testing_support::writeFile(folder / "bridge.svxbridge", manifest.dump(2));
    return folder / "bridge.svxbridge";
}

json linkOf(const json& element) {
    const std::string hex = element.at("user_data").at("data_hex").get<std::string>();
    std::string text;
    // Two hex digits make one byte; a trailing odd digit is dropped, and non-hex digits make stoi
    // throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return json::parse(text);
}

double parameterValue(const json& owner, const std::string& name) {
    // The first parameter with the name wins; a missing one is a non-fatal failure that returns 0.
    for (const json& parameter : owner.at("parameters"))
        if (parameter.at("name") == name)
            return parameter.at("value").get<double>();
    ADD_FAILURE() << "no parameter " << name;
    return 0;
}

std::string sectionText(const json& part, const std::string& code) {
    // Likewise the first section with the code wins, and a missing one gives a failure and empty
    // text.
    for (const json& section : part.at("sections"))
        if (section.at("code") == code)
            return section.at("text").get<std::string>();
    ADD_FAILURE() << "no section " << code;
    return {};
}

std::vector<std::string> errors(const json& state) {
    std::vector<std::string> texts;
    // A state without message_boxes has no errors; every error box must carry the add-on's error
    // title.
    for (const json& box : state.value("message_boxes", json::array()))
        if (box.at("icon") == "error") {
            EXPECT_EQ(box.at("title"), "Selvox Bridge – chyba");
            texts.push_back(box.at("text").get<std::string>());
        }
    return texts;
}

fs::path moduleCopyIn(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path copy = folder / fs::path(ADDON_MODULE).filename();
    // Copies the built ADDON_MODULE, not addonModule(), replacing any earlier copy.
    fs::copy_file(ADDON_MODULE, copy, fs::copy_options::overwrite_existing);
    return copy;
}

} // namespace addon_testing
