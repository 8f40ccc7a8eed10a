// Local pipes and named events: the client side of the channel to a Selvox window.
#pragma once

#include "platform/system.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace platform {

// ---- Local pipes and events --------------------------------------------------------------------
//
// A named pipe "\\.\pipe\NAME" is a Unix-domain stream socket DIR/NAME on POSIX, and a named
// event "Local\NAME" is a FIFO DIR/NAME, where DIR is the local namespace's directory. Names are
// UTF-8; the Windows implementation converts them at its boundary. Functions that a caller must
// word its own failure for report the system's error code instead of throwing.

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

// Where pipes and events are found by name. On POSIX a directory: $SELVOX_PIPE_DIR, else
// $XDG_RUNTIME_DIR, else /tmp, read once by localNamespace(); Windows has the system's own.
struct LocalNamespace {
    std::filesystem::path directory;
};
LocalNamespace localNamespace();

// Creates a new, unsignalled event under the name; fails when the name is taken.
SystemResult<NamedEvent> createNamedEvent(const LocalNamespace& space, std::string_view name);
// Opens an existing event by name, as the other side of a call does to signal it.
SystemResult<NamedEvent> openNamedEvent(const LocalNamespace& space, std::string_view name);

enum class PipeOpenStatus { opened, busy, notFound, failed };

struct PipeOpenAttempt {
    Handle pipe;
    PipeOpenStatus status = PipeOpenStatus::failed;
    int error = 0;
};

// One attempt to connect to the pipe's server.
PipeOpenAttempt tryOpenPipe(const LocalNamespace& space, std::string_view name);
// Waits up to the given time for a free instance of the pipe (or simply that long where the
// system cannot tell).
void waitForPipeInstance(const LocalNamespace& space, std::string_view name, std::chrono::milliseconds wait);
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

} // namespace platform
