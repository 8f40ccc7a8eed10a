#include "selvox_sim.h"

#include <cerrno>
#include <chrono>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace selvox_sim {

namespace fs = std::filesystem;

Process::Process(const Options& options) {
    std::vector<std::string> arguments = {options.program.string(), "--session-dir",
                                          options.sessionDirectory.string(), "--scenario",
                                          options.scenario.string()};
    if (!options.log.empty())
        arguments.insert(arguments.end(), {"--log", options.log.string()});
    if (options.publishPid)
        arguments.insert(arguments.end(), {"--publish-pid", std::to_string(*options.publishPid)});
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t child = 0;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + options.program.string());
    pid_ = static_cast<std::uint32_t>(child);
    sessionPid_ = options.publishPid.value_or(pid_);
    sessionFile_ = options.sessionDirectory / (std::to_string(sessionPid_) + ".json");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(sessionFile_)) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            throw std::runtime_error("selvox-sim ended at its start with code " + std::to_string(*exitCode_));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill();
            throw std::runtime_error("selvox-sim did not publish its session file");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Process::~Process() {
    if (!exitCode_)
        stop();
}

int Process::stop() {
    if (!exitCode_)
        ::kill(static_cast<pid_t>(pid_), SIGTERM);
    return wait();
}

void Process::kill() {
    if (!exitCode_)
        ::kill(static_cast<pid_t>(pid_), SIGKILL);
    wait();
}

int Process::wait() {
    if (!exitCode_) {
        int status = 0;
        while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
        }
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return *exitCode_;
}

} // namespace selvox_sim
