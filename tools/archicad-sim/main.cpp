// archicad-sim: runs the Selvox Bridge add-on in a simulated Archicad host from a script.
// Usage: archicad-sim --addon PATH --state STATE.json --script SCRIPT.json --out RESULT.json
#include "archicad_sim.h"

#include "platform/text.h"

#include <fstream>
#include <iostream>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif
#include <map>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

json readJson(const std::string& path) {
    std::ifstream in(platform::pathFromUtf8(path));
    if (!in)
        throw std::runtime_error("Cannot read " + path);
    return json::parse(in);
}

// The arguments as UTF-8, without the program's name.
int run(const std::vector<std::string>& arguments) {
    try {
        std::map<std::string, std::string> options;
        for (std::size_t i = 0; i + 1 < arguments.size(); i += 2)
            options[arguments[i]] = arguments[i + 1];
        if (arguments.size() % 2 != 0 || !options.contains("--addon") || !options.contains("--out"))
            throw std::runtime_error(
                "Usage: archicad-sim --addon PATH [--state STATE.json] [--script SCRIPT.json] --out RESULT.json");
        const json state = options.contains("--state") ? readJson(options["--state"]) : json::object();
        const json script = options.contains("--script") ? readJson(options["--script"]) : json::array();
        archicad_sim::Simulator simulator(state);
        simulator.load(platform::pathFromUtf8(options["--addon"]));
        for (const json& step : script)
            simulator.runStep(step);
        simulator.unload();
        std::ofstream out(platform::pathFromUtf8(options["--out"]));
        out << simulator.state().dump(2) << '\n';
        if (!out.flush())
            throw std::runtime_error("Cannot write " + options["--out"]);
        return 0;
    } catch (const std::exception& failure) {
        std::cerr << "archicad-sim: " << failure.what() << '\n';
        return 1;
    }
}

} // namespace

#ifdef _WIN32
// Windows hands the arguments over as UTF-16; paths in them may be anything a file name can hold.
int wmain(int argc, wchar_t** argv) {
    // Messages leave as they are written, without line ends turned into CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> arguments;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::wstring_view argument(argv[i]);
            arguments.push_back(
                platform::utf16ToUtf8(std::u16string(argument.begin(), argument.end()), "Invalid UTF-16 argument"));
        }
    } catch (const std::exception& failure) {
        std::cerr << "archicad-sim: " << failure.what() << '\n';
        return 1;
    }
    return run(arguments);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
