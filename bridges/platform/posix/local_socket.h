// What the client and serving ends of local pipes share on POSIX. Internal to the platform layer.
#pragma once

#include "platform/pipe.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/un.h>

namespace platform::posix {

inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
inline constexpr std::string_view kEventPrefix = "Local\\";

// DIR/NAME for "<prefix>NAME", or nothing when the name lacks the prefix or would leave DIR.
std::optional<std::filesystem::path> localPath(const LocalNamespace& space, std::string_view name,
                                               std::string_view prefix);

// The socket address of a path; false when the path does not fit into one.
bool socketAddress(const std::filesystem::path& path, sockaddr_un& address);

int remainingMilliseconds(std::chrono::steady_clock::time_point deadline);

// Waits for the pipe to be ready for the direction, or for the extra event. Interrupted waits go
// on with the time that is left.
IoStatus waitForPipe(int fd, IoDirection direction, const NamedEvent* extraEvent,
                     std::chrono::milliseconds wait, int& error);

} // namespace platform::posix
