#include "applink/applink.h"

#include "input_limits/input_limits.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"

#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>

namespace quelmar::mcp {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxSessionEntries = 256;
constexpr std::uintmax_t kMaxSessionFileBytes = 65536;
constexpr std::size_t kMaxEnvironmentValue = 32767;
constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\selvox-mcp-";

// The length of UTF-8 text in UTF-16 units, the characters in which Windows measures its
// environment: one per sequence, two for a sequence beyond U+FFFF.
std::size_t wideLength(std::string_view text) {
    std::size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        units += (byte & 0xC0) == 0x80 ? 0 : byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

// A session's "pid": a number read as a 32-bit integer; anything else is no pid.
std::optional<std::int32_t> sessionPid(const json& value) {
    return value.is_number() ? readInt32(value) : std::nullopt;
}

std::optional<json> readSessionFile(const fs::path& path) {
    // The file may have been replaced since its type and size were read.
    platform::InputFile in = platform::openRegularFile(path);
    if (!in)
        return std::nullopt;
    std::string text(kMaxSessionFileBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad() || static_cast<std::uintmax_t>(in.gcount()) > kMaxSessionFileBytes)
        return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    json session;
    try {
        session = parseUntrustedJson(text);
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (!session.is_object() || !session.contains("pid") || !session.contains("pipe") ||
        !session["pipe"].is_string())
        return std::nullopt;
    const std::optional<std::int32_t> pid = sessionPid(session["pid"]);
    if (!pid)
        return std::nullopt;
    const std::string decimal = std::to_string(static_cast<std::uint32_t>(*pid));
    if (platform::utf8FromPath(path.stem()) != decimal)
        return std::nullopt;
    const std::string prefix = std::string(kPipePrefix) + decimal + "-";
    if (!session["pipe"].get_ref<const std::string&>().starts_with(prefix))
        return std::nullopt;
    if (!platform::processIsRunning(static_cast<std::uint32_t>(*pid)))
        return std::nullopt;
    return session;
}

// Whether the entry may be a session file, judged by its name, type and size.
bool isSessionCandidate(const fs::directory_entry& entry) {
    // The system's own text of the name, compared exactly: 812.JSON is no session file.
    if (entry.path().extension().native() != fs::path(".json").native())
        return false;
    std::error_code code;
    // A window that closes while the directory is read takes its file away: an entry found
    // missing by now is simply no session file. Only a type that cannot be told is an error.
    const fs::file_status status = entry.status(code);
    if (!fs::status_known(status))
        platform::throwFileSystemError("directory_entry::status", entry.path(), code);
    if (!fs::is_regular_file(status))
        return false;
    const std::uintmax_t size = entry.file_size(code);
    if (code == std::errc::no_such_file_or_directory)
        return false;
    if (code)
        platform::throwFileSystemError("directory_entry::file_size", entry.path(), code);
    return size <= kMaxSessionFileBytes;
}

} // namespace

fs::path defaultSessionDirectory() {
    const std::optional<std::string> root = platform::environmentVariable("LOCALAPPDATA");
    if (!root || root->empty() || wideLength(*root) > kMaxEnvironmentValue)
        throw std::runtime_error("LOCALAPPDATA is unavailable");
    return platform::pathFromUtf8(*root) / "Selvox" / "mcp";
}

json discoverSessions(const fs::path& directory) {
    json sessions = json::array();
    std::error_code code;
    if (!fs::exists(directory, code) && !code)
        return sessions;
    fs::directory_iterator entries(directory, code);
    if (code)
        platform::throwFileSystemError("directory_iterator::directory_iterator", directory, code);
    for (std::size_t examined = 0; entries != fs::directory_iterator() && examined < kMaxSessionEntries;
         ++examined) {
        const fs::directory_entry entry = *entries;
        if (isSessionCandidate(entry)) {
            if (std::optional<json> session = readSessionFile(entry.path()))
                sessions.push_back(std::move(*session));
        }
        entries.increment(code);
        if (code)
            platform::throwFileSystemError("directory_iterator::operator++", directory, code);
    }
    return sessions;
}

json selectSession(const json& sessions, std::uint32_t pid) {
    const json* choice = nullptr;
    for (const json& session : sessions) {
        const std::optional<std::int32_t> sessionId =
            session.contains("pid") ? sessionPid(session["pid"]) : std::nullopt;
        if (sessionId && static_cast<std::uint32_t>(*sessionId) == pid)
            choice = &session;
    }
    if (choice == nullptr)
        throw Error("SESSION_NOT_FOUND",
                    "Selected Selvox window is no longer available. Refresh selvox_sessions and "
                    "select a running window.",
                    json{{"session_pid", pid}});
    return *choice;
}

} // namespace quelmar::mcp
