// Errors, environment, processes by id, random bytes and SHA-256 through Win32 and CNG.
#include "platform/system.h"

#include "wide.h"

#include <windows.h>
#include <bcrypt.h>
#include <objbase.h>
#include <io.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace platform {

// The code is printed as unsigned so that negative NTSTATUS or HRESULT values show in their
// unsigned form instead of with a minus sign.
void throwSystemError(std::string_view what, int code) {
    throw std::runtime_error(std::string(what) + " (Windows " + std::to_string(static_cast<unsigned long>(code)) + ")");
}

std::optional<std::string> environmentVariable(const std::string& name) {
    const std::wstring wideName = win32::wide(name, "Invalid UTF-8 environment variable name");
    std::vector<wchar_t> value(256);
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND)
                return std::nullopt;
            // Any zero length other than "not found", including an empty value, gives an empty
            // string.
            return std::string();
        }
        if (length < value.size())
            return win32::narrow(std::wstring_view(value.data(), length), "Invalid UTF-16 environment value");
        // e.g. a 300-character value against the 256 slots returns 301; the loop retries with 301
        // slots and gets 300, and repeats if the value grew in between.
        value.resize(length); // length counts the terminating zero when the buffer was too small
    }
}

std::uint32_t currentProcessId() { return ::GetCurrentProcessId(); }

bool standardErrorIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

namespace {
struct HandleClose {
    void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleClose>;
} // namespace

bool processIsRunning(std::uint32_t pid) {
    // Id 0 is never reported as running.
    if (pid == 0)
        return false;
    const OwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    // An id that cannot be opened, whether gone or out of reach, reads as not running.
    if (!process)
        return false;
    DWORD exitCode = 0;
    return ::GetExitCodeProcess(process.get(), &exitCode) != 0 && exitCode == STILL_ACTIVE;
}

void randomBytes(std::span<std::byte> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        // BCryptGenRandom takes a ULONG count, so the buffer is filled in pieces of at most 2^30
        // bytes; e.g. 3 GiB takes three calls.
        const ULONG portion = static_cast<ULONG>(std::min<std::size_t>(buffer.size() - filled, 1u << 30));
        const NTSTATUS status = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(buffer.data() + filled), portion,
                                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // A negative NTSTATUS is a failure.
        if (status < 0)
            throwSystemError("Cannot generate random bytes", static_cast<int>(status));
        filled += portion;
    }
}

namespace {
struct AlgorithmClose {
    void operator()(BCRYPT_ALG_HANDLE algorithm) const noexcept { ::BCryptCloseAlgorithmProvider(algorithm, 0); }
};
} // namespace

Sha256Digest sha256(std::span<const std::byte> bytes) {
    BCRYPT_ALG_HANDLE opened = nullptr;
    // A provider is opened on each call and closed by the unique_ptr below on every exit.
    if (::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0)
        throw std::runtime_error("Cannot initialize cache digest");
    const std::unique_ptr<void, AlgorithmClose> algorithm(opened);
    Sha256Digest digest{};
    // CNG takes a non-const input pointer but does not write through it.
    auto* input = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(bytes.data()));
    // Input longer than a ULONG can count is refused before the cast could shorten its size.
    if (bytes.size() > ULONG_MAX ||
        ::BCryptHash(algorithm.get(), nullptr, 0, input, static_cast<ULONG>(bytes.size()), digest.data(),
                     static_cast<ULONG>(digest.size())) < 0)
        throw std::runtime_error("Cannot calculate cache digest");
    return digest;
}

std::string newGuid() {
    GUID guid{};
    if (::CoCreateGuid(&guid) != S_OK)
        throw std::runtime_error("Cannot create a GUID");
    // 32 hex digits, four dashes and the terminating zero.
    char text[37];
    std::snprintf(text, sizeof text, "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

} // namespace platform
