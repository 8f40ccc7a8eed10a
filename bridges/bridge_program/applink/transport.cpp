// The byte channel to one Selvox window: opening its pipe and moving length-prefixed JSON frames.
#include "applink/applink.h"

#include <array>
#include <stdexcept>
#include <thread>

namespace quelmar::mcp {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

[[noreturn]] void throwInvalidName() { throw std::runtime_error("Invalid UTF-8 pipe name"); }

// The code point of the sequence at text[i], advancing i; strict: no overlong forms, no
// surrogates, nothing beyond U+10FFFF.
char32_t decodeUtf8(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    const int length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2
                                       : lead >= 0xE0 && lead <= 0xEF ? 3
                                       : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                                      : 0;
    if (length == 0 || i + length > text.size())
        throwInvalidName();
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            throwInvalidName();
        point = (point << 6) | (byte(i + k) & 0x3F);
    }
    constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        throwInvalidName();
    i += length;
    return point;
}

std::array<std::byte, 4> littleEndian(std::uint32_t value) {
    return {std::byte(value & 0xFF), std::byte((value >> 8) & 0xFF), std::byte((value >> 16) & 0xFF),
            std::byte(value >> 24)};
}

std::uint32_t fromLittleEndian(const std::array<std::byte, 4>& bytes) {
    return std::to_integer<std::uint32_t>(bytes[0]) | std::to_integer<std::uint32_t>(bytes[1]) << 8 |
           std::to_integer<std::uint32_t>(bytes[2]) << 16 | std::to_integer<std::uint32_t>(bytes[3]) << 24;
}

} // namespace

std::u16string toWide(std::string_view text) {
    if (text.empty())
        throwInvalidName();
    std::u16string wide;
    wide.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char32_t point = decodeUtf8(text, i);
        if (point < 0x10000) {
            wide.push_back(static_cast<char16_t>(point));
        } else {
            wide.push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
        }
    }
    return wide;
}

std::string toUtf8(std::u16string_view text) {
    std::string utf8;
    utf8.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t point = text[i];
        if (point >= 0xD800 && point <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF)
            point = 0x10000 + ((point - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (point < 0x80) {
            utf8.push_back(static_cast<char>(point));
        } else if (point < 0x800) {
            utf8.push_back(static_cast<char>(0xC0 | (point >> 6)));
            utf8.push_back(static_cast<char>(0x80 | (point & 0x3F)));
        } else if (point < 0x10000) {
            utf8.push_back(static_cast<char>(0xE0 | (point >> 12)));
            utf8.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (point & 0x3F)));
        } else {
            utf8.push_back(static_cast<char>(0xF0 | (point >> 18)));
            utf8.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
            utf8.push_back(static_cast<char>(0x80 | (point & 0x3F)));
        }
    }
    return utf8;
}

platform::Handle openPipe(const fs::path& sessionDirectory, const json& session, const Timeouts& timeouts) {
    const std::string& name = session.at("pipe").get_ref<const std::string&>();
    toWide(name);
    const auto pid = static_cast<std::uint32_t>(session.at("pid").get<std::int32_t>());
    const fs::path sessionFile = sessionDirectory / (std::to_string(pid) + ".json");

    const auto deadline = steady_clock::now() + timeouts.connectDeadline;
    platform::PipeOpenAttempt attempt;
    for (;;) {
        attempt = platform::tryOpenPipe(name);
        if (attempt.status == platform::PipeOpenStatus::opened ||
            attempt.status == platform::PipeOpenStatus::failed)
            break;
        // A window that has closed takes its session file with it; waiting longer is pointless.
        std::error_code code;
        const bool windowOpen = fs::exists(sessionFile, code);
        if (code)
            platform::throwFileSystemError("exists", sessionFile, code);
        if (!windowOpen)
            break;
        platform::waitForPipeInstance(name, timeouts.instanceWait);
        std::this_thread::sleep_for(timeouts.retryPause);
        if (steady_clock::now() >= deadline)
            break;
    }
    if (!attempt.pipe.isOpen())
        platform::throwSystemError("Cannot connect to Selvox MCP", attempt.error);

    // Anyone may create a pipe of that name; only the window's own process may answer on it.
    const std::optional<std::uint32_t> server = platform::pipeServerProcessId(attempt.pipe);
    if (!server || *server != pid)
        throw std::runtime_error("Selvox pipe process identity mismatch");
    return std::move(attempt.pipe);
}

void transferBytes(const platform::Handle& pipe, std::span<std::byte> buffer, IoDirection direction,
                   const platform::NamedEvent* extraEvent, milliseconds ioWait) {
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
        if (result.moved == 0)
            throw std::runtime_error("Selvox pipe closed");
        buffer = buffer.subspan(result.moved);
    }
}

void sendMessage(const platform::Handle& pipe, const json& value, const platform::NamedEvent* extraEvent,
                 milliseconds ioWait) {
    std::string text = value.dump();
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
    if (length == 0 || length > sizeLimit)
        throw std::runtime_error("Selvox IPC message exceeds the size limit");
    std::string text(length, '\0');
    transferBytes(pipe, std::as_writable_bytes(std::span(text)), IoDirection::read, extraEvent, ioWait);
    return json::parse(text);
}

} // namespace quelmar::mcp
