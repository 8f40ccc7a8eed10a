#include "addon_harness.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>

namespace addon_testing {

namespace fs = std::filesystem;
using nlohmann::json;

json runHost(const fs::path& work, const json& state, const json& script, const fs::path& module,
             const testing_support::EnvironmentChanges& environment) {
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
    if (result.exitCode != 0)
        return json::object();
    const json out = json::parse(testing_support::readFile(work / (name + "-result.json")));
    EXPECT_EQ(out.at("host_objects_held"), 0) << "the add-on released everything the host gave it";
    return out;
}

void writeNativeCloud(const fs::path& file, std::uint64_t count, std::uint32_t version) {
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
        const std::string file = "cloud-" + std::to_string(i + 1) + ".gspc";
        writeNativeCloud(folder / file, count);
        layers.push_back({{"anchor_m", anchors[i]}, {"count", count}, {"file", file}, {"id", "layer" + std::to_string(i)},
                          {"name", "Sken"}, {"bounds", nullptr}});
    }
    const json manifest = {{"display_colors", true}, {"format", "selvox-archicad-bridge"}, {"layers", layers},
                           {"metres_per_unit", 1.0},  {"pid", 1},       {"project", "/p/Site.qmp"},
                           {"source_unit", "m"},      {"transfer_format", "gspc-v2"}, {"version", 1}};
    testing_support::writeFile(folder / "bridge.svxbridge", manifest.dump(2));
    return folder / "bridge.svxbridge";
}

json linkOf(const json& element) {
    const std::string hex = element.at("user_data").at("data_hex").get<std::string>();
    std::string text;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return json::parse(text);
}

double parameterValue(const json& owner, const std::string& name) {
    for (const json& parameter : owner.at("parameters"))
        if (parameter.at("name") == name)
            return parameter.at("value").get<double>();
    ADD_FAILURE() << "no parameter " << name;
    return 0;
}

std::string sectionText(const json& part, const std::string& code) {
    for (const json& section : part.at("sections"))
        if (section.at("code") == code)
            return section.at("text").get<std::string>();
    ADD_FAILURE() << "no section " << code;
    return {};
}

std::vector<std::string> errors(const json& state) {
    std::vector<std::string> texts;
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
    fs::copy_file(ADDON_MODULE, copy, fs::copy_options::overwrite_existing);
    return copy;
}

namespace {

using namespace std::chrono_literals;

// The file's first line, once it has a whole one; empty when none came within the limit.
std::string firstLineOf(const fs::path& file, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ignored;
        if (fs::exists(file, ignored)) {
            const std::string text = testing_support::readFile(file);
            if (const std::size_t end = text.find('\n'); end != std::string::npos)
                return text.substr(0, end);
        }
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

} // namespace

BridgeWatch::BridgeWatch(const fs::path& folder, std::function<std::optional<std::uint32_t>()> findBridge)
    : folder_(folder) {
    starter_ = std::thread([this, findBridge = std::move(findBridge)] {
        for (const auto deadline = std::chrono::steady_clock::now() + 120s;
             pid_ == 0 && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms))
            pid_ = findBridge().value_or(0);
        if (pid_ != 0) {
            platform::ChildOptions options;
            options.standardOutput = folder_ / "watch.txt";
            platform::SystemResult<platform::ChildProcess> started =
                platform::ChildProcess::start(PLATFORM_TEST_CHILD, {"observe", std::to_string(pid_)}, options);
            if (started.error == 0) {
                watcher_ = std::move(started.value);
                firstLine_ = firstLineOf(folder_ / "watch.txt", 60s);
            } else {
                firstLine_ = "cannot start the watching process";
            }
        } else {
            firstLine_ = "the bridge never showed";
        }
        testing_support::writeFile(folder_ / "cancel-now", "");
    });
}

BridgeWatch::~BridgeWatch() { finishStart(); }

void BridgeWatch::finishStart() {
    if (starter_.joinable())
        starter_.join();
}

std::string BridgeWatch::cancelFile() const { return (folder_ / "cancel-now").string(); }

std::uint32_t BridgeWatch::bridgePid() {
    finishStart();
    return pid_;
}

bool BridgeWatch::watched() {
    finishStart();
    return firstLine_ == "watching";
}

std::string BridgeWatch::ending() {
    if (!watched())
        return firstLine_;
    if (!watcher_.wait(60s))
        return "the bridge did not end";
    const std::string text = testing_support::readFile(folder_ / "watch.txt");
    const std::size_t start = text.find('\n') + 1;
    return text.substr(start, text.find('\n', start) - start);
}

} // namespace addon_testing
