// bridge-demo: the bridge program's main job on a generated sample project. It writes a Quelmar
// project, starts selvox-sim on it, transfers the visible layers twice (the second run takes
// them from the cache), prints what the package holds, and stops the simulator.
//
// Usage: bridge-demo WORK_DIRECTORY [POINTS]   (a new folder, or one an earlier run made: it is
// emptied first)
#include "selvox_sim.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs a program with this process's standard streams (its output discarded when quiet) and
// returns its exit code.
int run(const fs::path& program, const std::vector<std::string>& arguments, bool quiet = false) {
    std::cout << std::flush;
    platform::ChildOptions options;
    if (quiet)
        options.standardOutput = "/dev/null";
    platform::SystemResult<platform::ChildProcess> child = platform::ChildProcess::start(program, arguments, options);
    if (child.error != 0)
        throw std::runtime_error("cannot start " + program.string());
    return child.value.wait();
}

// The marker that says a folder is the demo's own, so that it may be emptied for a new run.
constexpr const char* kMarker = ".bridge-demo";

// Empties the work folder for a new run, but only one that the demo made (or an empty one):
// anything else is the user's and is left alone.
void prepareWorkFolder(const fs::path& work) {
    if (fs::exists(work) && !fs::is_empty(work) && !fs::exists(work / kMarker))
        throw std::runtime_error("refusing to empty " + work.string() +
                                 ": it is not empty and was not made by bridge-demo; give a new folder");
    fs::remove_all(work);
    fs::create_directories(work / "pipes");
    std::ofstream(work / kMarker) << "made by bridge-demo; emptied by its next run\n";
}

json readJson(const fs::path& path) {
    std::ifstream in(path);
    return json::parse(in);
}

// What Selvox would report for the project: its layers, all but the last visible, and display
// settings that are not neutral, so the native clouds carry the colours as Selvox shows them.
json scenarioFor(const json& written) {
    json layers = written.at("layers");
    for (std::size_t i = 0; i < layers.size(); ++i)
        layers[i]["visible"] = i + 1 < layers.size();
    const json exportKey = {{"schema", 1},      {"color", 0},     {"brightness", 1.1}, {"contrast", 1.05},
                            {"gamma", 1.2},     {"invert", false}, {"uniform", {1.0, 0.745, 0.055, 1.0}},
                            {"bounds", nullptr}};
    return {{"state",
             {{"busy", false},
              {"project", written.at("project")},
              {"layers", layers},
              {"selected_layer_id", layers[0].at("id")},
              {"source_unit", "m"},
              {"bridge_export_key", exportKey},
              {"meta", {{"revision", 1}}}}}};
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int transfer(const fs::path& revision) {
    std::cout << "\n== selvox_archicad_bridge --output " << revision.string() << " --scope visible\n" << std::flush;
    const auto start = std::chrono::steady_clock::now();
    const int code = run(BRIDGE_PROGRAM, {"--output", revision.string(), "--scope", "visible"});
    std::cout << "(exit code " << code << ", " << std::fixed << std::setprecision(2) << secondsSince(start) << " s)\n";
    return code;
}

void describe(const fs::path& revision) {
    const json manifest = readJson(revision / "bridge.svxbridge");
    std::cout << "\n== the package " << revision.string() << "\n"
              << "format " << manifest.at("transfer_format").get<std::string>() << ", unit "
              << manifest.at("source_unit").get<std::string>() << ", project "
              << manifest.at("project").get<std::string>() << "\n";
    for (const json& layer : manifest.at("layers")) {
        const fs::path file = revision / layer.at("file").get<std::string>();
        std::cout << "  " << std::left << std::setw(14) << layer.at("file").get<std::string>() << std::setw(12)
                  << layer.at("name").get<std::string>() << std::right << std::setw(10)
                  << layer.at("count").get<std::uint64_t>() << " points " << std::setw(12) << fs::file_size(file)
                  << " bytes, links " << fs::hard_link_count(file) << ", anchor_m " << layer.at("anchor_m").dump()
                  << "\n";
    }
}

int demo(const fs::path& work, const std::string& points) {
    prepareWorkFolder(work);
    ::setenv("SELVOX_PIPE_DIR", (work / "pipes").c_str(), 1);
    ::setenv("LOCALAPPDATA", (work / "appdata").c_str(), 1);
    ::unsetenv("SELVOX_BRIDGE_TRANSFER");

    std::cout << "== writing a sample project (" << points << " points in its first layer)\n" << std::flush;
    const auto start = std::chrono::steady_clock::now();
    if (run(QUELMAR_WRITER, {"demo", (work / "Site.qmp").string(), "--points", points, "--json",
             (work / "layers.json").string()},
            true) != 0)
        return 1;
    std::cout << "(" << std::fixed << std::setprecision(2) << secondsSince(start) << " s)\n";

    const fs::path scenario = work / "scenario.json";
    std::ofstream(scenario) << scenarioFor(readJson(work / "layers.json")).dump(2);
    const fs::path sessions = work / "appdata" / "Selvox" / "mcp";
    selvox_sim::Process selvox({SELVOX_SIM, sessions, scenario, work / "selvox-requests.log", {}});
    std::cout << "\n== selvox-sim serves the project as window " << selvox.sessionPid() << "\n";

    const fs::path packages = work / "packages";
    if (transfer(packages / "revision-1") != 0 || transfer(packages / "revision-2") != 0)
        return 1;
    describe(packages / "revision-2");
    std::cout << "\nThe second revision's clouds are hard links into " << (packages / ".selvox-bridge-cache").string()
              << "\n" << std::flush;
    return selvox.stop() == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: bridge-demo WORK_DIRECTORY [POINTS]\n";
        return 2;
    }
    try {
        return demo(fs::absolute(argv[1]), argc == 3 ? argv[2] : "3000000");
    } catch (const std::exception& error) {
        std::cerr << "bridge-demo: " << error.what() << '\n';
        return 1;
    }
}
