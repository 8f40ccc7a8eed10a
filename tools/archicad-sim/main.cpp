// archicad-sim: runs the Selvox Bridge add-on in a simulated Archicad host from a script.
// Usage: archicad-sim --addon PATH --state STATE.json --script SCRIPT.json --out RESULT.json
#include "archicad_sim.h"

#include <fstream>
#include <iostream>
#include <map>
#include <string>

namespace {

using nlohmann::json;

json readJson(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("Cannot read " + path);
    return json::parse(in);
}

} // namespace

int main(int argc, char** argv) {
    try {
        std::map<std::string, std::string> options;
        for (int i = 1; i + 1 < argc; i += 2)
            options[argv[i]] = argv[i + 1];
        if (argc % 2 == 0 || !options.contains("--addon") || !options.contains("--out"))
            throw std::runtime_error(
                "Usage: archicad-sim --addon PATH [--state STATE.json] [--script SCRIPT.json] --out RESULT.json");
        const json state = options.contains("--state") ? readJson(options["--state"]) : json::object();
        const json script = options.contains("--script") ? readJson(options["--script"]) : json::array();
        archicad_sim::Simulator simulator(state);
        simulator.load(options["--addon"]);
        for (const json& step : script)
            simulator.runStep(step);
        simulator.unload();
        std::ofstream out(options["--out"]);
        out << simulator.state().dump(2) << '\n';
        if (!out.flush())
            throw std::runtime_error("Cannot write " + options["--out"]);
        return 0;
    } catch (const std::exception& failure) {
        std::cerr << "archicad-sim: " << failure.what() << '\n';
        return 1;
    }
}
