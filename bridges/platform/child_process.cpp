// Moving and ending the owner of a child process; the same on every system. How a child is
// started, awaited and ended is in posix/process.cpp and win32/process.cpp.
#include "platform/process.h"

#include <utility>

namespace platform {

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : id_(std::exchange(other.id_, 0)), handle_(std::exchange(other.handle_, nullptr)),
      exitCode_(std::exchange(other.exitCode_, std::nullopt)), usage_(std::exchange(other.usage_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        id_ = std::exchange(other.id_, 0);
        handle_ = std::exchange(other.handle_, nullptr);
        exitCode_ = std::exchange(other.exitCode_, std::nullopt);
        usage_ = std::exchange(other.usage_, std::nullopt);
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

int ChildProcess::wait() {
    while (!wait(std::chrono::hours(1))) {
    }
    return *exitCode_;
}

} // namespace platform
