// The operating-system layer: everything the bridge and its tools need from the OS, behind one
// interface. posix/ implements it for Linux; a win32/ implementation sits beside it with the
// same declarations.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace platform {

// "<what> (errno N)" on POSIX, "<what> (Windows N)" on Windows.
[[noreturn]] void throwSystemError(std::string_view what, int code);

// A file-system error that names the failed operation, the system's description and the path.
[[noreturn]] inline void throwFileSystemError(const char* operation, const std::filesystem::path& path,
                                              std::error_code code) {
    throw std::filesystem::filesystem_error(operation, path, code);
}

// The variable's value as UTF-8, or nothing when it is not set.
std::optional<std::string> environmentVariable(const std::string& name);

std::uint32_t currentProcessId();

// True while the process exists and has not exited (an exited but unreaped process is not
// running). Process ids that the system cannot name (0, or beyond its range) are never running.
bool processIsRunning(std::uint32_t pid);

// Fills the buffer from the system's cryptographic random source.
void randomBytes(std::span<std::byte> buffer);

using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest sha256(std::span<const std::byte> bytes);

// ---- Local pipes and events --------------------------------------------------------------------
//
// A named pipe "\\.\pipe\NAME" is a Unix-domain stream socket DIR/NAME here, and a named event
// "Local\NAME" is a FIFO DIR/NAME, where DIR is $SELVOX_PIPE_DIR, else $XDG_RUNTIME_DIR, else /tmp.
// Names are UTF-8; the Windows implementation converts them at its boundary. Functions that a
// caller must word its own failure for report the system's error code instead of throwing.

#ifdef _WIN32
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

// Owns one open pipe end (or socket, FIFO, listening pipe) and closes it when it goes away.
class Handle {
public:
    Handle() noexcept = default;
    explicit Handle(NativeHandle handle) noexcept : handle_(handle) {}
    Handle(Handle&& other) noexcept : handle_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { close(); }

    bool isOpen() const noexcept;
    NativeHandle native() const noexcept { return handle_; }
    NativeHandle release() noexcept;
    void close() noexcept;

private:
    NativeHandle handle_ = invalid();
    static NativeHandle invalid() noexcept;
};

// A named event that another process can open by its name and signal; it stays unsignalled until
// then. The creator's event takes its name away again when it goes away.
class NamedEvent {
public:
    NamedEvent() noexcept = default;
    NamedEvent(Handle handle, std::filesystem::path removeOnClose) noexcept
        : handle_(std::move(handle)), removeOnClose_(std::move(removeOnClose)) {}
    NamedEvent(NamedEvent&& other) noexcept
        : handle_(std::move(other.handle_)), removeOnClose_(std::exchange(other.removeOnClose_, {})) {}
    NamedEvent& operator=(NamedEvent&& other) noexcept;
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;
    ~NamedEvent();

    bool isOpen() const noexcept { return handle_.isOpen(); }
    const Handle& handle() const noexcept { return handle_; }
    // Returns 0, or the system's error code.
    int signal() const;

private:
    void removeName() noexcept;
    Handle handle_;
    std::filesystem::path removeOnClose_; // empty where the system names nothing on disk
};

// The system's error code of a failed call, 0 after success.
template <class T> struct SystemResult {
    T value;
    int error = 0;
};

// Creates a new, unsignalled event under the name; fails when the name is taken.
SystemResult<NamedEvent> createNamedEvent(std::string_view name);
// Opens an existing event by name, as the other side of a call does to signal it.
SystemResult<NamedEvent> openNamedEvent(std::string_view name);

enum class PipeOpenStatus { opened, busy, notFound, failed };

struct PipeOpenAttempt {
    Handle pipe;
    PipeOpenStatus status = PipeOpenStatus::failed;
    int error = 0;
};

// One attempt to connect to the pipe's server.
PipeOpenAttempt tryOpenPipe(std::string_view name);
// Waits up to the given time for a free instance of the pipe (or simply that long where the
// system cannot tell).
void waitForPipeInstance(std::string_view name, std::chrono::milliseconds wait);
// The process id of the pipe's server, when the system can tell it.
std::optional<std::uint32_t> pipeServerProcessId(const Handle& pipe);
// A zero-length look at the pipe: false once the other end has gone.
bool pipeIsAlive(const Handle& pipe);

enum class IoDirection { read, write };

enum class IoStatus {
    done,             // moved some bytes (0 only when the other end has closed)
    eventFailed,      // the request's own event could not be created
    startFailed,      // the read or write failed at once
    timedOut,         // nothing moved within the wait
    stopped,          // the extra event was signalled, or the wait itself failed
    completionFailed, // the request failed after waiting for it
};

struct IoResult {
    IoStatus status = IoStatus::done;
    std::size_t moved = 0;
    int error = 0;
};

// One read or write request for the whole buffer; it may move fewer bytes. Waits at most the
// given time for the pipe, and ends early when the extra event (optional) is signalled.
IoResult transferSome(const Handle& pipe, std::span<std::byte> buffer, IoDirection direction,
                      const NamedEvent* extraEvent, std::chrono::milliseconds wait);

// The serving end of a pipe, for programs that stand in for Selvox.
class PipeServer {
public:
    // Serves the named pipe; throws "Cannot serve pipe PATH (errno N)", or a message that names
    // the limit when the socket path is too long.
    explicit PipeServer(std::string_view name);
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;
    ~PipeServer();

    // The next client, or a closed handle when none came within the wait.
    Handle accept(std::chrono::milliseconds wait) const;

private:
    Handle listener_;
    std::filesystem::path removeOnClose_;
};

// Holds back the requests to end this process (SIGTERM and SIGINT; console close on Windows)
// while the object lives, so that a server can finish and clean up; requested() says whether one
// has arrived.
class TerminationRequests {
public:
    TerminationRequests();
    TerminationRequests(const TerminationRequests&) = delete;
    TerminationRequests& operator=(const TerminationRequests&) = delete;
    ~TerminationRequests();
    bool requested() const;
};

} // namespace platform
