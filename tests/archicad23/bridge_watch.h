// Watching the bridge that a command in the host runs, from a process of its own.
#pragma once

#include "test_support.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace addon_testing {

// Watches the bridge from a process of its own while the host runs a command, and then has the
// host cancel: a process other than the one that ends the bridge sees how it ended. Give the
// script {"cancel_process_when_exists": cancelFile()}. The bridge's pid comes from findBridge,
// asked until it knows it; the cancel comes once the watch has begun, or could not begin.
class BridgeWatch {
public:
    BridgeWatch(const std::filesystem::path& folder, std::function<std::optional<std::uint32_t>()> findBridge);
    ~BridgeWatch();
    BridgeWatch(const BridgeWatch&) = delete;
    BridgeWatch& operator=(const BridgeWatch&) = delete;

    std::string cancelFile() const;
    // After the command: the bridge's pid (0 when it never showed), and how it ended as the
    // watching process saw it ("exit N", or "signal N" on POSIX), or why it could not be watched.
    std::uint32_t bridgePid();
    std::string ending();
    // Whether the watching process could watch the bridge at all.
    bool watched();

private:
    void finishStart();

    std::filesystem::path folder_;
    std::uint32_t pid_ = 0;
    std::string firstLine_;
    platform::ChildProcess watcher_;
    std::thread starter_;
};

} // namespace addon_testing
