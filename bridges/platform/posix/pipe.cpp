// Local pipes as Unix-domain stream sockets and named events as FIFOs, both in the pipe directory.
#include "platform/pipe.h"

#include "local_socket.h"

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
using namespace posix;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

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

LocalNamespace localNamespace() {
    for (const char* variable : {"SELVOX_PIPE_DIR", "XDG_RUNTIME_DIR"}) {
        const std::optional<std::string> value = environmentVariable(variable);
        if (value && !value->empty())
            return {*value};
    }
    return {"/tmp"};
}

// ---- Handle

bool Handle::isOpen() const noexcept { return handle_ >= 0; }

void Handle::close() noexcept {
    if (isOpen())
        ::close(release());
}

NativeHandle Handle::invalid() noexcept { return -1; }

// ---- NamedEvent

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

SystemResult<NamedEvent> createNamedEvent(const LocalNamespace& space, std::string_view name) {
    const std::optional<fs::path> path = localPath(space, name, kEventPrefix);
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

SystemResult<NamedEvent> openNamedEvent(const LocalNamespace& space, std::string_view name) {
    const std::optional<fs::path> path = localPath(space, name, kEventPrefix);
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

PipeOpenAttempt tryOpenPipe(const LocalNamespace& space, std::string_view name) {
    const std::optional<fs::path> path = localPath(space, name, kPipePrefix);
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

void waitForPipeInstance(const LocalNamespace&, std::string_view, milliseconds wait) {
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

} // namespace platform
