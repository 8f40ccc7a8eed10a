// Local pipes as Unix-domain stream sockets and named events as FIFOs, both in the pipe directory.
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr std::string_view kEventPrefix = "Local\\";

fs::path pipeDirectory() {
    for (const char* variable : {"SELVOX_PIPE_DIR", "XDG_RUNTIME_DIR"}) {
        const std::optional<std::string> value = environmentVariable(variable);
        if (value && !value->empty())
            return *value;
    }
    return "/tmp";
}

// DIR/NAME for "<prefix>NAME", or nothing when the name lacks the prefix or would leave DIR.
std::optional<fs::path> localPath(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix))
        return std::nullopt;
    const std::string_view rest = name.substr(prefix.size());
    if (rest.empty() || rest == "." || rest == ".." || rest.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        return std::nullopt;
    return pipeDirectory() / fs::path(rest);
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

ssize_t moveBytes(int fd, std::span<std::byte> buffer, IoDirection direction) {
    for (;;) {
        const ssize_t moved = direction == IoDirection::read
                                  ? ::recv(fd, buffer.data(), buffer.size(), 0)
                                  : ::send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL);
        if (moved >= 0 || errno != EINTR)
            return moved;
    }
}

} // namespace

// ---- Handle

Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.release();
    }
    return *this;
}

bool Handle::isOpen() const noexcept { return handle_ >= 0; }

NativeHandle Handle::release() noexcept { return std::exchange(handle_, invalid()); }

void Handle::close() noexcept {
    if (isOpen())
        ::close(release());
}

NativeHandle Handle::invalid() noexcept { return -1; }

// ---- NamedEvent

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
    if (this != &other) {
        removeName();
        handle_ = std::move(other.handle_);
        removeOnClose_ = std::exchange(other.removeOnClose_, {});
    }
    return *this;
}

NamedEvent::~NamedEvent() { removeName(); }

void NamedEvent::removeName() noexcept {
    handle_.close();
    if (!removeOnClose_.empty())
        ::unlink(removeOnClose_.c_str());
    removeOnClose_.clear();
}

int NamedEvent::signal() const {
    // A FIFO whose creator has gone raises SIGPIPE, which would end the signalling process; hold
    // it back for this write and take it away again.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const std::byte one{1};
    const int error = ::write(handle_.native(), &one, 1) == 1 ? 0 : errno;
    if (error == EPIPE) {
        const timespec now{};
        ::sigtimedwait(&pipeSignal, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return error == EAGAIN ? 0 : error; // a full FIFO is signalled already
}

SystemResult<NamedEvent> createNamedEvent(std::string_view name) {
    const std::optional<fs::path> path = localPath(name, kEventPrefix);
    if (!path)
        return {{}, EINVAL};
    if (::mkfifo(path->c_str(), 0600) != 0)
        return {{}, errno};
    // Opened for reading and writing, so that it never waits for a writer and never reads an
    // end of file; the one byte a signaller writes makes it readable.
    Handle fifo(::open(path->c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fifo.isOpen()) {
        const int error = errno;
        ::unlink(path->c_str());
        return {{}, error};
    }
    return {NamedEvent(std::move(fifo), *path), 0};
}

SystemResult<NamedEvent> openNamedEvent(std::string_view name) {
    const std::optional<fs::path> path = localPath(name, kEventPrefix);
    if (!path)
        return {{}, EINVAL};
    struct stat status {};
    if (::stat(path->c_str(), &status) != 0)
        return {{}, errno};
    if (!S_ISFIFO(status.st_mode))
        return {{}, EINVAL};
    Handle fifo(::open(path->c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fifo.isOpen())
        return {{}, errno};
    return {NamedEvent(std::move(fifo), {}), 0};
}

// ---- Client end of a pipe

PipeOpenAttempt tryOpenPipe(std::string_view name) {
    const std::optional<fs::path> path = localPath(name, kPipePrefix);
    if (!path)
        return {{}, PipeOpenStatus::failed, EINVAL};
    sockaddr_un address{};
    if (!socketAddress(*path, address))
        return {{}, PipeOpenStatus::failed, ENAMETOOLONG};
    Handle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket.isOpen())
        return {{}, PipeOpenStatus::failed, errno};
    if (::connect(socket.native(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return {std::move(socket), PipeOpenStatus::opened, 0};
    const int error = errno;
    // No listener on the path, or a full backlog, is a pipe whose instances are all taken.
    if (error == ECONNREFUSED || error == EAGAIN)
        return {{}, PipeOpenStatus::busy, error};
    if (error == ENOENT)
        return {{}, PipeOpenStatus::notFound, error};
    return {{}, PipeOpenStatus::failed, error};
}

void waitForPipeInstance(std::string_view, milliseconds wait) {
    // A socket offers no way to wait for a free slot in its backlog.
    std::this_thread::sleep_for(wait);
}

std::optional<std::uint32_t> pipeServerProcessId(const Handle& pipe) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(pipe.native(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        credentials.pid <= 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(credentials.pid);
}

bool pipeIsAlive(const Handle& pipe) {
    std::byte byte{};
    const ssize_t peeked = ::recv(pipe.native(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked > 0 || (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

IoResult transferSome(const Handle& pipe, std::span<std::byte> buffer, IoDirection direction,
                      const NamedEvent* extraEvent, milliseconds wait) {
    ssize_t moved = moveBytes(pipe.native(), buffer, direction);
    if (moved < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return {IoStatus::startFailed, 0, errno};
    // The request is pending: wait for the pipe, then complete it. A wake-up without data (the
    // other side was faster elsewhere) waits again within the same limit.
    const auto deadline = steady_clock::now() + wait;
    while (moved < 0) {
        int error = 0;
        const IoStatus waited = waitForPipe(pipe.native(), direction, extraEvent,
                                            milliseconds(remainingMilliseconds(deadline)), error);
        if (waited != IoStatus::done)
            return {waited, 0, error};
        moved = moveBytes(pipe.native(), buffer, direction);
        if (moved < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return {IoStatus::completionFailed, 0, errno};
    }
    return {IoStatus::done, static_cast<std::size_t>(moved), 0};
}

// ---- Serving end of a pipe

PipeServer::PipeServer(std::string_view name) {
    const std::optional<fs::path> path = localPath(name, kPipePrefix);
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

Handle PipeServer::accept(milliseconds wait) const {
    int error = 0;
    if (waitForPipe(listener_.native(), IoDirection::read, nullptr, wait, error) != IoStatus::done)
        return {};
    return Handle(::accept4(listener_.native(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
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

} // namespace platform
