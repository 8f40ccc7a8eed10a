// The link to running Selvox windows: session discovery, the pipe transport and tool calls.
#pragma once

#include "platform/pipe.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quelmar::mcp {

// A failure reported by Selvox or by the link itself, with a machine-readable code and details.
class Error : public std::runtime_error {
public:
    Error(std::string code, const std::string& message, nlohmann::json details = nlohmann::json::object())
        : std::runtime_error(message), code_(std::move(code)), details_(std::move(details)) {}

    const std::string& code() const noexcept { return code_; }
    const nlohmann::json& details() const noexcept { return details_; }

private:
    std::string code_;
    nlohmann::json details_;
};

// LOCALAPPDATA/Selvox/mcp; throws "LOCALAPPDATA is unavailable".
std::filesystem::path defaultSessionDirectory();

// The session records of the live Selvox windows that publish a session file in the directory,
// in enumeration order. A missing directory gives an empty array; a bad file is skipped.
nlohmann::json discoverSessions(const std::filesystem::path& directory);

// The record whose "pid" is the given pid (the last one if several); throws the
// "SESSION_NOT_FOUND" error otherwise.
nlohmann::json selectSession(const nlohmann::json& sessions, std::uint32_t pid);

// ---- Pipe transport: length-prefixed JSON frames over a window's pipe ---------------------------

// The largest message either side may send: 32 MiB.
inline constexpr std::size_t kMaxMessageBytes = 33554432;

// The time limits of the link. The defaults are the program's; tests shorten them.
struct Timeouts {
    std::chrono::milliseconds connectDeadline{5000}; // from the first attempt to open the pipe
    std::chrono::milliseconds instanceWait{50};      // for a free pipe instance, per attempt
    std::chrono::milliseconds retryPause{5};         // between attempts
    std::chrono::milliseconds ioWait{45000};         // for every pending read or write
};

// Opens the pipe of the session record and proves that its server is the session's process.
// Busy and missing pipes are retried until the connect deadline, or until the window's session
// file in the session directory disappears. Throws "Invalid UTF-8 pipe name" for a name that is
// empty or not UTF-8.
platform::Handle openPipe(const platform::LocalNamespace& space, const std::filesystem::path& sessionDirectory,
                          const nlohmann::json& session, const Timeouts& timeouts = {});

using platform::IoDirection;

// Reads or writes exactly the buffer; every wait is bounded and ends early when the extra event
// (optional) is signalled.
void transferBytes(const platform::Handle& pipe, std::span<std::byte> buffer, IoDirection direction,
                   const platform::NamedEvent* extraEvent = nullptr,
                   std::chrono::milliseconds ioWait = Timeouts{}.ioWait);

// Writes the value as one frame of compact JSON.
void sendMessage(const platform::Handle& pipe, const nlohmann::json& value,
                 const platform::NamedEvent* extraEvent = nullptr,
                 std::chrono::milliseconds ioWait = Timeouts{}.ioWait);

// Reads one frame of at most sizeLimit bytes and parses it.
nlohmann::json receiveMessage(const platform::Handle& pipe, std::size_t sizeLimit,
                              const platform::NamedEvent* extraEvent = nullptr,
                              std::chrono::milliseconds ioWait = Timeouts{}.ioWait);

// ---- Tool calls -------------------------------------------------------------------------------

// The reply's "value", or the Error that Selvox reported, with its defaults for missing members.
nlohmann::json replyValue(nlohmann::json reply);

// The name of a request's cancellation event: this prefix and a fresh identity.
inline constexpr std::string_view kCancelEventPrefix = "Local\\selvox-mcp-cancel-";

// The tool client of one Selvox window. It connects on its first call, keeps the connection for
// the next calls, and reconnects after any failure; the window's pid never changes.
class Client {
public:
    Client(std::filesystem::path sessionDirectory, std::uint32_t sessionPid, Timeouts timeouts = {});

    // Calls the tool and returns the reply's "value". Selvox's error replies raise Error; failures
    // of the link raise runtime errors, malformed replies the JSON library's errors.
    nlohmann::json callTool(const std::string& tool, const nlohmann::json& arguments);

    bool connected() const noexcept { return pipe_.isOpen(); }
    std::uint32_t sessionPid() const noexcept { return sessionPid_; }

private:
    void connect();
    nlohmann::json exchange(const std::string& tool, const nlohmann::json& arguments);

    platform::LocalNamespace space_;
    std::filesystem::path sessionDirectory_;
    std::uint32_t sessionPid_;
    platform::Handle pipe_;
    Timeouts timeouts_;
};

} // namespace quelmar::mcp
