// The serving end of named pipes and console control events, for the simulator.
#include "platform/server.h"

#include "wide.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace platform {

using std::chrono::milliseconds;

namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;

// One more instance of the pipe; the first one also claims the name for this process.
Handle pipeInstance(const std::wstring& name, bool first) {
    DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
    if (first)
        openMode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
    return Handle(::CreateNamedPipeW(name.c_str(), openMode,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                     PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, nullptr));
}

// Set by the console's control handler, which the system calls on a thread of its own.
std::atomic<bool> terminationRequested{false};

BOOL WINAPI holdTermination(DWORD controlType) {
    switch (controlType) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        terminationRequested = true;
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

// ---- Serving end of a pipe

PipeServer::PipeServer(const LocalNamespace&, std::string_view name) {
    const std::optional<std::wstring> wideName = win32::localName(name, win32::kPipePrefix);
    if (!wideName)
        throw std::runtime_error("Invalid pipe name: " + std::string(name));
    Handle first = pipeInstance(*wideName, true);
    if (!first.isOpen())
        throwSystemError("Cannot serve pipe " + std::string(name), static_cast<int>(::GetLastError()));
    listener_ = std::move(first);
    removeOnClose_ = std::filesystem::path(*wideName); // the name the next instance is made under
}

PipeServer::~PipeServer() = default;

Handle PipeServer::accept(milliseconds wait) {
    // The instance waiting for a client becomes the connection; a fresh one waits for the next.
    Handle& listener = listener_;
    if (!listener.isOpen()) {
        listener = pipeInstance(removeOnClose_.wstring(), false);
        if (!listener.isOpen())
            return {};
    }
    Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event.isOpen())
        return {};
    OVERLAPPED request{};
    request.hEvent = event.native();
    bool connected = ::ConnectNamedPipe(listener.native(), &request) != 0;
    if (!connected) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_PIPE_CONNECTED) {
            connected = true;
        } else if (error == ERROR_IO_PENDING) {
            DWORD ignored = 0;
            const auto limit = static_cast<DWORD>(std::clamp<long long>(wait.count(), 0, INFINITE - 1));
            if (::WaitForSingleObject(event.native(), limit) != WAIT_OBJECT_0)
                ::CancelIoEx(listener.native(), &request);
            connected = ::GetOverlappedResult(listener.native(), &request, &ignored, TRUE) != 0;
        } else if (error == ERROR_NO_DATA) {
            // A client came and went before it was accepted: free the instance for the next.
            ::DisconnectNamedPipe(listener.native());
        }
    }
    if (!connected)
        return {};
    Handle client = std::move(listener);
    listener = pipeInstance(removeOnClose_.wstring(), false);
    return client;
}

std::optional<std::uint32_t> pipeClientProcessId(const Handle& pipe) {
    ULONG id = 0;
    if (!::GetNamedPipeClientProcessId(pipe.native(), &id))
        return std::nullopt;
    return static_cast<std::uint32_t>(id);
}

// ---- Termination requests

namespace {
std::string terminationEventName(std::uint32_t pid) { return "Local\\selvox-terminate-" + std::to_string(pid); }
} // namespace

TerminationRequests::TerminationRequests()
    : request_(createNamedEvent({}, terminationEventName(currentProcessId())).value) {
    ::SetConsoleCtrlHandler(holdTermination, TRUE);
}

TerminationRequests::~TerminationRequests() { ::SetConsoleCtrlHandler(holdTermination, FALSE); }

bool TerminationRequests::requested() const {
    return terminationRequested ||
           (request_.isOpen() && ::WaitForSingleObject(request_.handle().native(), 0) == WAIT_OBJECT_0);
}

void requestTermination(const ChildProcess& child) {
    if (!child.isStarted())
        return;
    const SystemResult<NamedEvent> request = openNamedEvent({}, terminationEventName(child.id()));
    if (request.error == 0)
        request.value.signal();
}

} // namespace platform
