// The serving end of local pipes and the handling of termination requests, for the simulator.
#include "platform/server.h"

#include "local_socket.h"

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace fs = std::filesystem;
using namespace posix;
using std::chrono::milliseconds;

// ---- Serving end of a pipe

PipeServer::PipeServer(const LocalNamespace& space, std::string_view name) {
    const std::optional<fs::path> path = localPath(space, name, kPipePrefix);
    if (!path)
        throw std::runtime_error("Invalid pipe name: " + std::string(name));
    sockaddr_un address{};
    if (!socketAddress(*path, address))
        throw std::runtime_error("Pipe path is longer than a Unix-domain socket allows (" +
                                 std::to_string(sizeof address.sun_path - 1) +
                                 " bytes): " + path->string());
    Handle listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener.isOpen())
        throwSystemError("Cannot serve pipe " + path->string(), errno);
    if (::bind(listener.native(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throwSystemError("Cannot serve pipe " + path->string(), errno);
    removeOnClose_ = *path;
    if (::listen(listener.native(), 16) != 0) {
        const int error = errno;
        ::unlink(path->c_str());
        throwSystemError("Cannot serve pipe " + path->string(), error);
    }
    listener_ = std::move(listener);
}

PipeServer::~PipeServer() {
    listener_.close();
    ::unlink(removeOnClose_.c_str());
}

Handle PipeServer::accept(milliseconds wait) {
    int error = 0;
    if (waitForPipe(listener_.native(), IoDirection::read, nullptr, wait, error) != IoStatus::done)
        return {};
    return Handle(::accept4(listener_.native(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

std::optional<std::uint32_t> pipeClientProcessId(const Handle& pipe) {
    return pipeServerProcessId(pipe); // a socket's peer credentials name the other end, whichever it is
}

// ---- Termination requests

namespace {
sigset_t terminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}
} // namespace

TerminationRequests::TerminationRequests() {
    const sigset_t signals = terminationSignals();
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
}

TerminationRequests::~TerminationRequests() {
    // Take the requests that arrived, so that unblocking does not end the process after all.
    const sigset_t signals = terminationSignals();
    const timespec now{};
    while (::sigtimedwait(&signals, nullptr, &now) > 0) {
    }
    ::sigprocmask(SIG_UNBLOCK, &signals, nullptr);
}

bool TerminationRequests::requested() const {
    sigset_t pending;
    ::sigpending(&pending);
    return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

void requestTermination(const ChildProcess& child) {
    if (child.isStarted())
        ::kill(static_cast<pid_t>(child.id()), SIGTERM);
}

} // namespace platform
