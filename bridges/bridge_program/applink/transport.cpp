// The byte channel to one Selvox window: opening its pipe and moving length-prefixed JSON frames.
#include "applink/applink.h"

#include "input_limits/input_limits.h"
#include "platform/text.h"

#include <array>
#include <stdexcept>
#include <thread>

namespace quelmar::mcp {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Pipe names reach the system as UTF-16; one that cannot be converted is refused up front.
void checkPipeName(std::string_view name) {
    constexpr const char* kInvalid = "Invalid UTF-8 pipe name";
    if (name.empty())
        throw std::runtime_error(kInvalid);
    platform::utf8ToUtf16(name, kInvalid);
}

// The frame header's byte order, lowest byte first: 0x01020304 becomes 04 03 02 01.
std::array<std::byte, 4> littleEndian(std::uint32_t value) {
    return {std::byte(value & 0xFF), std::byte((value >> 8) & 0xFF), std::byte((value >> 16) & 0xFF),
            std::byte(value >> 24)};
}

// The inverse of littleEndian: the bytes 04 03 02 01 give back 0x01020304.
std::uint32_t fromLittleEndian(const std::array<std::byte, 4>& bytes) {
    return std::to_integer<std::uint32_t>(bytes[0]) | std::to_integer<std::uint32_t>(bytes[1]) << 8 |
           std::to_integer<std::uint32_t>(bytes[2]) << 16 | std::to_integer<std::uint32_t>(bytes[3]) << 24;
}

} // namespace

platform::Handle openPipe(const platform::LocalNamespace& space, const fs::path& sessionDirectory, const json& session,
                          const Timeouts& timeouts) {
    const std::string& name = session.at("pipe").get_ref<const std::string&>();
    // An empty name is refused with the same message as text that cannot be converted to UTF-16;
    // the converted result is not kept, since only the check matters here.
    checkPipeName(name);
    // The session file is named by the pid as an unsigned decimal, matching the name
    // readSessionFile checked, so the pid is read as 32 bits signed and reinterpreted.
    const auto pid = static_cast<std::uint32_t>(session.at("pid").get<std::int32_t>());
    const fs::path sessionFile = sessionDirectory / platform::pathFromUtf8(std::to_string(pid) + ".json");

    // The deadline is taken once, before the first attempt, and checked only after a pause, so a
    // retry always waits at least once before giving up.
    const auto deadline = steady_clock::now() + timeouts.connectDeadline;
    platform::PipeOpenAttempt attempt;
    for (;;) {
        // Only opened and failed end the loop at once; any other status is retried while the
        // window's session file exists and the deadline has not passed.
        attempt = platform::tryOpenPipe(space, name);
        if (attempt.status == platform::PipeOpenStatus::opened ||
            attempt.status == platform::PipeOpenStatus::failed)
            break;
        // A window that has closed takes its session file with it; waiting longer is pointless.
        std::error_code code;
        const bool windowOpen = fs::exists(sessionFile, code);
        if (code)
            platform::throwFileSystemError("exists", sessionFile, code);
        // The attempt stays unopened here, so the check below reports the last attempt's error.
        if (!windowOpen)
            break;
        platform::waitForPipeInstance(space, name, timeouts.instanceWait);
        std::this_thread::sleep_for(timeouts.retryPause);
        if (steady_clock::now() >= deadline)
            break;
    }
    // Reached when the attempt failed, the session file vanished or the deadline passed.
    if (!attempt.pipe.isOpen())
        platform::throwSystemError("Cannot connect to Selvox MCP", attempt.error);

    // Anyone may create a pipe of that name; only the window's own process may answer on it.
    const std::optional<std::uint32_t> server = platform::pipeServerProcessId(attempt.pipe);
    // The pid the server reports must equal the session's pid; a missing answer is refused like a
    // mismatch.
    if (!server || *server != pid)
        throw std::runtime_error("Selvox pipe process identity mismatch");
    return std::move(attempt.pipe);
}

void transferBytes(const platform::Handle& pipe, std::span<std::byte> buffer, IoDirection direction,
                   const platform::NamedEvent* extraEvent, milliseconds ioWait) {
    // A transfer may move only part of the buffer; the loop narrows the span by what moved until
    // nothing is left.
    while (!buffer.empty()) {
        const platform::IoResult result =
            platform::transferSome(pipe, buffer, direction, extraEvent, ioWait);
        switch (result.status) {
        case platform::IoStatus::done:
            break;
        case platform::IoStatus::eventFailed:
            platform::throwSystemError("Cannot create IPC event", result.error);
        case platform::IoStatus::startFailed:
            platform::throwSystemError("Selvox pipe I/O failed", result.error);
        case platform::IoStatus::timedOut:
            throw std::runtime_error("Selvox IPC timed out; inspect application state before retrying");
        case platform::IoStatus::stopped:
            throw std::runtime_error("Selvox MCP server stopped");
        case platform::IoStatus::completionFailed:
            platform::throwSystemError("Selvox pipe completion failed", result.error);
        }
        // Zero bytes moved means the other end closed; without this check the loop would retry the
        // same span forever.
        if (result.moved == 0)
            throw std::runtime_error("Selvox pipe closed");
        buffer = buffer.subspan(result.moved);
    }
}

void sendMessage(const platform::Handle& pipe, const json& value, const platform::NamedEvent* extraEvent,
                 milliseconds ioWait) {
    std::string text = value.dump();
    // The size is checked before it is narrowed to the 32-bit header, so the header and the body
    // that follows agree.
    if (text.size() > kMaxMessageBytes)
        throw std::runtime_error("Selvox response is too large");
    std::array<std::byte, 4> length = littleEndian(static_cast<std::uint32_t>(text.size()));
    transferBytes(pipe, length, IoDirection::write, extraEvent, ioWait);
    transferBytes(pipe, std::as_writable_bytes(std::span(text)), IoDirection::write, extraEvent, ioWait);
}

json receiveMessage(const platform::Handle& pipe, std::size_t sizeLimit,
                    const platform::NamedEvent* extraEvent, milliseconds ioWait) {
    std::array<std::byte, 4> header{};
    transferBytes(pipe, header, IoDirection::read, extraEvent, ioWait);
    const std::uint32_t length = fromLittleEndian(header);
    // A zero length and one above the caller's limit are both refused before any buffer is
    // allocated, so a corrupt header cannot make this allocate more than sizeLimit bytes.
    if (length == 0 || length > sizeLimit)
        throw std::runtime_error("Selvox IPC message exceeds the size limit");
    std::string text(length, '\0');
    transferBytes(pipe, std::as_writable_bytes(std::span(text)), IoDirection::read, extraEvent, ioWait);
    // A parse failure throws after the whole frame was read; callTool then closes the pipe, since
    // the stream's position can no longer be trusted.
    return parseUntrustedJson(text);
}

} // namespace quelmar::mcp
