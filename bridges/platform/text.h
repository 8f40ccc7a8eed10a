// Text at the boundaries of the programs: UTF-8 inside, UTF-16 where Windows wants it, paths as
// UTF-8 wherever they meet JSON, the console or a command line; hexadecimal identities and GUIDs;
// command-line quoting.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Strict conversions: overlong forms, surrogate code points, lone surrogates and truncated
// sequences throw std::runtime_error with the caller's message. Empty text converts to empty text.
std::u16string utf8ToUtf16(std::string_view text, const char* failureMessage);
std::string utf16ToUtf8(std::u16string_view text, const char* failureMessage);
// For text only shown to a person: a lone surrogate becomes U+FFFD instead of failing.
std::string utf16ToUtf8Replacing(std::u16string_view text);

// A path from UTF-8 text, and a path's UTF-8 text, whatever the system's narrow code page is.
std::filesystem::path pathFromUtf8(std::string_view text);
std::string utf8FromPath(const std::filesystem::path& path);

// The bytes as lower-case hexadecimal digits, two per byte.
std::string hexText(std::span<const std::byte> bytes);

// 16 random bytes as 32 lower-case hexadecimal digits; throws "Cannot generate identity".
std::string newIdentity();

// A new version-4 GUID: 36 upper-case hexadecimal digits and dashes, without braces.
std::string newGuid();

// One command-line argument, always quoted, that the standard Windows argument splitting turns
// back into the same text: backslashes double only where a quote follows them.
std::string quoteArgument(std::string_view argument);

} // namespace platform
