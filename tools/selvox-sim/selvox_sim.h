// Runs selvox-sim as a separate process for tests, benchmarks and the demo.
#pragma once

#include "platform/process.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace selvox_sim {

struct Options {
    std::filesystem::path program; // the selvox-sim executable
    std::filesystem::path sessionDirectory;
    std::filesystem::path scenario;
    std::filesystem::path log;              // empty: no request log
    std::optional<std::uint32_t> publishPid; // the pid its session file names, when not its own
};

// A running simulator. The constructor returns once its session file is published; the
// destructor asks it to end (SIGTERM) and waits for it. It inherits SELVOX_PIPE_DIR.
class Process {
public:
    explicit Process(const Options& options);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    std::uint32_t pid() const noexcept { return child_.id(); }
    std::uint32_t sessionPid() const noexcept { return sessionPid_; }
    const std::filesystem::path& sessionFile() const noexcept { return sessionFile_; }

    // Asks it to end and returns its exit code (128 + signal when a signal ended it).
    int stop();
    // Kills it outright, leaving its session file and pipe behind as a crashed window does.
    void kill();

private:
    platform::ChildProcess child_;
    std::uint32_t sessionPid_ = 0;
    std::filesystem::path sessionFile_;
};

} // namespace selvox_sim
