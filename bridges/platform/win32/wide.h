// UTF-16 text for the Win32 calls. Internal to the platform layer.
#pragma once

#include "platform/text.h"

#include <optional>
#include <string>
#include <string_view>

namespace platform::win32 {

inline std::wstring wide(std::string_view text, const char* failureMessage) {
    const std::u16string converted = utf8ToUtf16(text, failureMessage);
    return std::wstring(converted.begin(), converted.end());
}

inline std::string narrow(std::wstring_view text, const char* failureMessage) {
    return utf16ToUtf8(std::u16string(text.begin(), text.end()), failureMessage);
}

inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
inline constexpr std::string_view kEventPrefix = "Local\\";

// The UTF-16 name of "<prefix>NAME", or nothing when the name lacks the prefix, is not UTF-8, or
// has a last part that the POSIX implementation could not place in its directory either: the
// same names are valid on every system.
inline std::optional<std::wstring> localName(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix))
        return std::nullopt;
    const std::string_view rest = name.substr(prefix.size());
    if (rest.empty() || rest == "." || rest == ".." ||
        rest.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        return std::nullopt;
    try {
        return wide(name, "Invalid UTF-8 pipe name");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace platform::win32
