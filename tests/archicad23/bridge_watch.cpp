/*
 * BridgeWatch does its whole start on a background thread: it asks findBridge every 10 ms for up
 * to 120 s, starts the test child observing that pid with standard output into watch.txt, and
 * waits for the child's first line. Only then, or once a step has failed, does it create the
 * cancel file the host script waits for. Every accessor first joins that thread, so pid_,
 * firstLine_ and watcher_ are read only after the thread has finished writing them. The watcher's
 * first line tells whether watching began, its second how the bridge ended.
 */
#include "bridge_watch.h"

#include <chrono>

namespace addon_testing {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// The file's first line, once it has a whole one; empty when none came within the limit.
std::string firstLineOf(const fs::path& file, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls every 10 ms; a file holding only part of a line keeps the wait going.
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
    // The thread starts in the constructor body, after every member is initialized, and the
    // destructor joins it before they are destroyed.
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
                // The watcher's first line must be exactly "watching" for watched() to hold.
                firstLine_ = firstLineOf(folder_ / "watch.txt", 60s);
            } else {
                firstLine_ = "cannot start the watching process";
            }
        } else {
            firstLine_ = "the bridge never showed";
        }
        // Written in every case, so the host's cancel always comes and the command cannot wait for
        // it forever.
        testing_support::writeFile(folder_ / "cancel-now", "");
    });
}

BridgeWatch::~BridgeWatch() { finishStart(); }

void BridgeWatch::finishStart() {
    // After the first join the thread is no longer joinable, so later calls return at once.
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
    // Waits up to 60 s for the watcher to exit after the bridge ends.
    if (!watcher_.wait(60s))
        return "the bridge did not end";
    const std::string text = testing_support::readFile(folder_ / "watch.txt");
    // The second line of watch.txt; without a further newline, substr takes the rest of the file.
    const std::size_t start = text.find('\n') + 1;
    return text.substr(start, text.find('\n', start) - start);
}

} // namespace addon_testing
