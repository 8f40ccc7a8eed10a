// The link to running Selvox windows: session discovery, the pipe transport and tool calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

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

} // namespace quelmar::mcp
