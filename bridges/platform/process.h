// Child processes: started from an argument vector, polled with a time limit, terminated.
#pragma once

#include "platform/system.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ChildOptions {
    std::filesystem::path standardOutput; // empty: the parent's
    std::filesystem::path standardError;  // empty: the parent's
    // Changes to the parent's environment: a value sets the variable, nothing removes it.
    std::map<std::string, std::optional<std::string>> environment;
};

// What an ended child used, where the system tells it.
struct ChildUsage {
    std::uint64_t peakMemoryKiB = 0;
    double processorSeconds = 0; // user and system time
};

// How long an owner going away waits for the child it has just ended.
inline constexpr std::chrono::milliseconds kChildEndWait{5000};

// One child process; standard input is the null device. The destructor terminates a child that
// is still running and waits up to kChildEndWait for it, so no child outlives its owner unnoticed
// and no owner hangs on a child stuck in the kernel: a child that has not ended by then is left
// to the system, as abandon() leaves it.
class ChildProcess {
public:
    ChildProcess() noexcept = default;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Starts the program with the arguments (the program's own name is passed before them).
    static SystemResult<ChildProcess> start(const std::filesystem::path& program,
                                            const std::vector<std::string>& arguments,
                                            const ChildOptions& options = {});

    bool isStarted() const noexcept { return id_ != 0; }
    std::uint32_t id() const noexcept { return id_; }

    // The exit code once the child has ended, waiting at most the limit; nothing while it runs.
    // A child ended by a signal reports 128 + the signal number.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // Waits for the end and returns the exit code.
    int wait();
    // Ends the child at once. Windows reports the given exit code; POSIX kills it (128 + 9).
    void terminate(unsigned exitCode);
    // Stops owning the child without waiting for it or ending it: the process handle is closed
    // (Windows), and the owner forgets the child. On POSIX a child that ends and is not collected
    // stays a zombie until this process collects it by its id or ends itself.
    void abandon() noexcept;
    // Once the child has ended: its peak memory and processor time, where the system tells them.
    const std::optional<ChildUsage>& usage() const noexcept { return usage_; }

private:
    void release() noexcept;

    std::uint32_t id_ = 0;
    void* handle_ = nullptr; // the process handle on Windows
    std::optional<int> exitCode_;
    std::optional<ChildUsage> usage_;
};

// The file of the program or shared library that holds the given address.
std::filesystem::path moduleFilePath(const void* addressInModule);

} // namespace platform
