// Named pipes with overlapped I/O and named events, the client side.
#include "platform/pipe.h"

#include "wide.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <type_traits>

namespace platform {

using std::chrono::milliseconds;

namespace {

DWORD waitMilliseconds(milliseconds wait) {
    return static_cast<DWORD>(std::clamp<long long>(wait.count(), 0, INFINITE - 1));
}

int lastError() { return static_cast<int>(::GetLastError()); }

struct HandleClose {
    void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
using EventHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleClose>;

} // namespace

LocalNamespace localNamespace() { return {}; }

// ---- Handle

bool Handle::isOpen() const noexcept { return handle_ != invalid() && handle_ != nullptr; }

void Handle::close() noexcept {
    if (isOpen())
        ::CloseHandle(release());
}

NativeHandle Handle::invalid() noexcept { return INVALID_HANDLE_VALUE; }

// ---- NamedEvent: the system removes the name with its last handle.

void NamedEvent::removeName() noexcept {
    handle_.close();
    removeOnClose_.clear();
}

int NamedEvent::signal() const { return ::SetEvent(handle_.native()) ? 0 : lastError(); }

SystemResult<NamedEvent> createNamedEvent(const LocalNamespace&, std::string_view name) {
    const std::optional<std::wstring> wideName = win32::localName(name, win32::kEventPrefix);
    if (!wideName)
        return {{}, ERROR_INVALID_NAME};
    Handle event(::CreateEventW(nullptr, TRUE, FALSE, wideName->c_str()));
    const int error = lastError();
    if (!event.isOpen())
        return {{}, error};
    if (error == ERROR_ALREADY_EXISTS) // someone else's event; never share it
        return {{}, error};
    return {NamedEvent(std::move(event), {}), 0};
}

SystemResult<NamedEvent> openNamedEvent(const LocalNamespace&, std::string_view name) {
    const std::optional<std::wstring> wideName = win32::localName(name, win32::kEventPrefix);
    if (!wideName)
        return {{}, ERROR_INVALID_NAME};
    Handle event(::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, wideName->c_str()));
    if (!event.isOpen())
        return {{}, lastError()};
    return {NamedEvent(std::move(event), {}), 0};
}

// ---- Client end of a pipe

PipeOpenAttempt tryOpenPipe(const LocalNamespace&, std::string_view name) {
    const std::optional<std::wstring> wideName = win32::localName(name, win32::kPipePrefix);
    if (!wideName)
        return {{}, PipeOpenStatus::failed, ERROR_INVALID_NAME};
    // The server may identify this user but never act as it.
    Handle pipe(::CreateFileW(wideName->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe.isOpen())
        return {std::move(pipe), PipeOpenStatus::opened, 0};
    const int error = lastError();
    if (error == ERROR_PIPE_BUSY)
        return {{}, PipeOpenStatus::busy, error};
    if (error == ERROR_FILE_NOT_FOUND)
        return {{}, PipeOpenStatus::notFound, error};
    return {{}, PipeOpenStatus::failed, error};
}

void waitForPipeInstance(const LocalNamespace&, std::string_view name, milliseconds wait) {
    if (const std::optional<std::wstring> wideName = win32::localName(name, win32::kPipePrefix))
        ::WaitNamedPipeW(wideName->c_str(), waitMilliseconds(wait));
}

std::optional<std::uint32_t> pipeServerProcessId(const Handle& pipe) {
    ULONG id = 0;
    if (!::GetNamedPipeServerProcessId(pipe.native(), &id))
        return std::nullopt;
    return static_cast<std::uint32_t>(id);
}

bool pipeIsAlive(const Handle& pipe) {
    return ::PeekNamedPipe(pipe.native(), nullptr, 0, nullptr, nullptr, nullptr) != 0;
}

namespace {

// A read from a pipe whose other end has gone fails with ERROR_BROKEN_PIPE where a POSIX read
// returns 0 bytes; both mean the other end closed.
bool closedByTheOtherEnd(IoDirection direction, int error) {
    return direction == IoDirection::read && error == ERROR_BROKEN_PIPE;
}

} // namespace

IoResult transferSome(const Handle& pipe, std::span<std::byte> buffer, IoDirection direction,
                      const NamedEvent* extraEvent, milliseconds wait) {
    const EventHandle ioEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ioEvent)
        return {IoStatus::eventFailed, 0, lastError()};
    OVERLAPPED request{};
    request.hEvent = ioEvent.get();
    const auto size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), ULONG_MAX));
    const BOOL finished = direction == IoDirection::read
                              ? ::ReadFile(pipe.native(), buffer.data(), size, nullptr, &request)
                              : ::WriteFile(pipe.native(), buffer.data(), size, nullptr, &request);
    if (!finished) {
        const int error = lastError();
        if (closedByTheOtherEnd(direction, error))
            return {IoStatus::done, 0, 0};
        if (error != ERROR_IO_PENDING)
            return {IoStatus::startFailed, 0, error};
        const HANDLE waitFor[2] = {ioEvent.get(), extraEvent != nullptr ? extraEvent->handle().native() : nullptr};
        const DWORD count = extraEvent != nullptr ? 2 : 1;
        const DWORD waited = ::WaitForMultipleObjects(count, waitFor, FALSE, waitMilliseconds(wait));
        if (waited != WAIT_OBJECT_0) {
            const int waitError = waited == WAIT_FAILED ? lastError() : 0;
            // The request must be over before its record and buffer go away. Bytes it moved
            // before it was cancelled are in the stream now and must be counted, or a caller that
            // tries again would send or expect them twice.
            DWORD moved = 0;
            ::CancelIoEx(pipe.native(), &request);
            ::GetOverlappedResult(pipe.native(), &request, &moved, TRUE);
            if (moved > 0)
                return {IoStatus::done, moved, 0};
            return {waited == WAIT_TIMEOUT ? IoStatus::timedOut : IoStatus::stopped, 0, waitError};
        }
    }
    DWORD moved = 0;
    if (!::GetOverlappedResult(pipe.native(), &request, &moved, FALSE)) {
        const int error = lastError();
        if (closedByTheOtherEnd(direction, error))
            return {IoStatus::done, 0, 0};
        return {IoStatus::completionFailed, 0, error};
    }
    return {IoStatus::done, moved, 0};
}

} // namespace platform
