/*
 * Launches the simulator executable as a child process, turning Options into the command-line
 * flags main.cpp parses, and blocks until the child publishes its session file. The file is looked
 * for under the published pid, or the child's own pid when none is given, every 5 ms; if the child
 * exits first, or 30 seconds pass, construction throws, killing the child in the timeout case.
 * stop and the destructor ask a live child to end and reap it.
 */
#include "selvox_sim.h"
#include "platform/text.h"

#include "platform/server.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace selvox_sim {

namespace fs = std::filesystem;

Process::Process(const Options& options) {
    std::vector<std::string> arguments = {"--session-dir", options.sessionDirectory.string(), "--scenario",
                                          options.scenario.string()};
    if (!options.log.empty())
        arguments.insert(arguments.end(), {"--log", options.log.string()});
    if (options.publishPid)
        arguments.insert(arguments.end(), {"--publish-pid", std::to_string(*options.publishPid)});
    platform::SystemResult<platform::ChildProcess> started = platform::ChildProcess::start(options.program, arguments);
    if (started.error != 0)
        throw std::runtime_error("cannot start " + options.program.string());
    child_ = std::move(started.value);
    sessionPid_ = options.publishPid.value_or(child_.id());
    sessionFile_ = options.sessionDirectory / platform::pathFromUtf8(std::to_string(sessionPid_) + ".json");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(sessionFile_)) {
        if (const std::optional<int> code = child_.wait(std::chrono::milliseconds(5)))
            throw std::runtime_error("selvox-sim ended at its start with code " + std::to_string(*code));
        if (std::chrono::steady_clock::now() > deadline) {
            kill();
            throw std::runtime_error("selvox-sim did not publish its session file");
        }
    }
}

Process::~Process() { stop(); }

int Process::stop() {
    // A zero-timeout wait yields a code only if the child has already exited, so a child that has
    // ended is not asked to end again.
    if (!child_.wait(std::chrono::milliseconds(0)))
        platform::requestTermination(child_);
    return child_.wait();
}

void Process::kill() {
    child_.terminate(1);
    child_.wait();
}

} // namespace selvox_sim
