// What the programs need from the operating system beyond files: errors in the system's words,
// the environment, processes by id, random bytes and SHA-256. posix/ implements it for Linux and
// win32/ for Windows, with the same declarations.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// "<what> (errno N)" on POSIX, "<what> (Windows N)" on Windows.
[[noreturn]] void throwSystemError(std::string_view what, int code);

// A file-system error that names the failed operation, the system's description and the path.
[[noreturn]] inline void throwFileSystemError(const char* operation, const std::filesystem::path& path,
                                              std::error_code code) {
    throw std::filesystem::filesystem_error(operation, path, code);
}

// The system's error code of a failed call, 0 after success.
template <class T> struct SystemResult {
    T value;
    int error = 0;
};

// The variable's value as UTF-8, or nothing when it is not set. The only way the programs read
// their environment.
std::optional<std::string> environmentVariable(const std::string& name);

std::uint32_t currentProcessId();

// Whether standard error goes to a terminal (a console on Windows) rather than a file or a pipe.
bool standardErrorIsTerminal();

// True while the process exists and has not exited (an exited but unreaped process is not
// running). Process ids that the system cannot name (0, or beyond its range) are never running.
bool processIsRunning(std::uint32_t pid);

// Fills the buffer from the system's cryptographic random source.
void randomBytes(std::span<std::byte> buffer);

using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest sha256(std::span<const std::byte> bytes);

} // namespace platform
