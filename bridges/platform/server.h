// What only a program standing in for Selvox needs: the serving end of a pipe, and holding back
// requests to end the process until the server has cleaned up. Not linked by the deliverables.
#pragma once

#include "platform/pipe.h"
#include "platform/process.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

// The serving end of a pipe, for programs that stand in for Selvox.
class PipeServer {
public:
    // Serves the named pipe; throws "Cannot serve pipe PATH (errno N)", or a message that names
    // the limit when the socket path is too long.
    PipeServer(const LocalNamespace& space, std::string_view name);
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;
    ~PipeServer();

    // The next client, or a closed handle when none came within the wait.
    Handle accept(std::chrono::milliseconds wait);

private:
    Handle listener_;
    std::filesystem::path removeOnClose_;
};

// The process id of the client connected to a served pipe, when the system can tell it.
std::optional<std::uint32_t> pipeClientProcessId(const Handle& pipe);

// Holds back the requests to end this process (SIGTERM and SIGINT; console events on Windows)
// while the object lives, so that a server can finish and clean up; requested() says whether one
// has arrived.
class TerminationRequests {
public:
    TerminationRequests();
    TerminationRequests(const TerminationRequests&) = delete;
    TerminationRequests& operator=(const TerminationRequests&) = delete;
    ~TerminationRequests();
    bool requested() const;

#ifdef _WIN32
private:
    // A child started without a console cannot receive a console event; requestTermination
    // signals this event, named after the process, instead.
    NamedEvent request_;
#endif
};

// Asks the child to end (SIGTERM; on Windows the event its TerminationRequests holds), as a user
// closing the window does.
void requestTermination(const ChildProcess& child);

} // namespace platform
