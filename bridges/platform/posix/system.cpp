#include "platform/system.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/random.h>
#include <unistd.h>

namespace platform {

void throwSystemError(std::string_view what, int code) {
    throw std::runtime_error(std::string(what) + " (errno " + std::to_string(code) + ")");
}

std::optional<std::string> environmentVariable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

bool standardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

namespace {

// The state letter of /proc/PID/stat: the field after the parenthesised command name, which may
// itself contain spaces and parentheses.
char processState(std::uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
        return '?';
    return text[close + 2];
}

} // namespace

bool processIsRunning(std::uint32_t pid) {
    // kill(0) and kill(-1) address groups of processes, never one process.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX))
        return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)
        return false;
    const char state = processState(pid);
    return state != 'Z' && state != 'X';
}

void randomBytes(std::span<std::byte> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throwSystemError("Cannot generate random bytes", errno);
        }
        filled += static_cast<std::size_t>(got);
    }
}

} // namespace platform
