/*
 * Implements the shared link-test fixture. Each LinkTest points SELVOX_PIPE_DIR at its own
 * temporary directory for its lifetime. It starts simulator processes from scenario files written
 * there, and reads back their request log and any leftover cancellation FIFOs. ScriptedServer
 * publishes a session file naming this process and its pipe. It then accepts one client on a
 * worker thread and runs the test's script; finish joins that thread and returns any exception
 * message.
 */
#include "link_fixture.h"

#include <cstdlib>
#include <sstream>

namespace applink_test {

namespace fs = std::filesystem;

json sampleState() {
    return json::parse(R"({
        "busy": false,
        "project": "/projects/site.qmp",
        "layers": [
            {"id": "a", "name": "Façade scan", "count": 1200, "bounds": [[0, 0, 0], [10, 4, 3]], "visible": true},
            {"id": "b", "name": "Roof", "count": 800, "bounds": [[0, 0, 3], [10, 4, 6]], "visible": false}
        ],
        "selected_layer_id": "a",
        "source_unit": "m",
        "bridge_export_key": {"schema": 1, "color_mode": "display"},
        "meta": {"revision": 7}
    })");
}

// The variable is overwritten, so every pipe this test creates lands in its own temporary
// directory; the destructor removes the variable again.
LinkTest::LinkTest() { ::setenv("SELVOX_PIPE_DIR", temp_.path().c_str(), 1); }

LinkTest::~LinkTest() { ::unsetenv("SELVOX_PIPE_DIR"); }

std::unique_ptr<selvox_sim::Process> LinkTest::startSimulator(const json& scenario,
                                                              std::optional<std::uint32_t> publishPid) {
    // The counter gives each simulator its own scenario file: the first call writes
    // scenario-1.json, the second scenario-2.json.
    const fs::path scenarioFile = temp_ / ("scenario-" + std::to_string(++simulators_) + ".json");
    testing_support::writeFile(scenarioFile, scenario.dump());
    return std::make_unique<selvox_sim::Process>(
        selvox_sim::Options{SELVOX_SIM, sessions(), scenarioFile, logFile(), publishPid});
}

std::vector<json> LinkTest::requests() const {
    std::vector<json> lines;
    // No log yet means no requests were made, so an empty list is returned instead of failing on
    // the read.
    if (!fs::exists(logFile()))
        return lines;
    std::istringstream log(testing_support::readFile(logFile()));
    // Each log line must be one JSON object; a malformed line makes json::parse throw.
    for (std::string line; std::getline(log, line);)
        lines.push_back(json::parse(line));
    return lines;
}

std::vector<std::string> LinkTest::leftoverEvents() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(pipeDirectory()))
        if (entry.path().filename().string().starts_with("selvox-mcp-cancel-"))
            names.push_back(entry.path().filename().string());
    return names;
}

namespace {
std::string scriptedPipeName() {
    // The name carries this process's id, the same id written as "pid" in the published session
    // file.
    return "\\\\.\\pipe\\selvox-mcp-" + std::to_string(platform::currentProcessId()) + "-scripted";
}
} // namespace

ScriptedServer::ScriptedServer(const fs::path& sessions, Script script) : server_(platform::localNamespace(), scriptedPipeName()) {
    fs::create_directories(sessions);
    testing_support::writeFile(sessions / (std::to_string(pid()) + ".json"),
                               json{{"pid", pid()}, {"pipe", scriptedPipeName()}}.dump());
    // The script is moved into the thread. An exception from it is kept as text in failure_, which
    // finish reads only after join.
    thread_ = std::thread([this, script = std::move(script)] {
        try {
            const platform::Handle client = server_.accept(std::chrono::seconds(30));
            // A handle that is not open after the 30-second accept counts as a script failure.
            if (!client.isOpen())
                throw std::runtime_error("no client came");
            script(client);
        } catch (const std::exception& error) {
            failure_ = error.what();
        }
    });
}

ScriptedServer::~ScriptedServer() { finish(); }

std::string ScriptedServer::finish() {
    if (thread_.joinable())
        thread_.join();
    // Empty when the script returned normally.
    return failure_;
}

std::uint32_t ScriptedServer::pid() const { return platform::currentProcessId(); }

std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no failure";
}

} // namespace applink_test
