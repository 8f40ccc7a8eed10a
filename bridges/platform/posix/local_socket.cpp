#include "local_socket.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace platform::posix {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// DIR/NAME for "<prefix>NAME", or nothing when the name lacks the prefix or would leave DIR.
std::optional<fs::path> localPath(const LocalNamespace& space, std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix))
        return std::nullopt;
    const std::string_view rest = name.substr(prefix.size());
    if (rest.empty() || rest == "." || rest == ".." || rest.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        return std::nullopt;
    return space.directory / fs::path(rest);
}

// The socket address of a path; false when the path does not fit into one.
bool socketAddress(const fs::path& path, sockaddr_un& address) {
    const std::string& text = path.native();
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (text.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

int remainingMilliseconds(steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Waits for the pipe to be ready for the direction, or for the extra event. Interrupted waits go
// on with the time that is left.
IoStatus waitForPipe(int fd, IoDirection direction, const NamedEvent* extraEvent, milliseconds wait,
                     int& error) {
    pollfd fds[2] = {{fd, static_cast<short>(direction == IoDirection::read ? POLLIN : POLLOUT), 0},
                     {extraEvent != nullptr ? extraEvent->handle().native() : -1, POLLIN, 0}};
    const auto deadline = steady_clock::now() + wait;
    for (;;) {
        const int ready = ::poll(fds, 2, remainingMilliseconds(deadline));
        if (ready > 0)
            return fds[0].revents != 0 ? IoStatus::done : IoStatus::stopped;
        if (ready == 0)
            return IoStatus::timedOut;
        if (errno != EINTR) {
            error = errno;
            return IoStatus::stopped;
        }
    }
}

} // namespace platform::posix
