// Text conversions and identities; the same on every system.
#include "platform/text.h"

#include "platform/system.h"

#include <array>
#include <optional>
#include <stdexcept>

namespace platform {

namespace {

// The code point of the sequence at text[i], advancing i; nothing for an invalid sequence
// (overlong forms, surrogates, beyond U+10FFFF, truncated).
std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    const std::size_t length = lead < 0x80                   ? 1
                               : lead >= 0xC2 && lead <= 0xDF ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (length == 0 || i + length > text.size())
        return std::nullopt;
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return std::nullopt;
        point = (point << 6) | (byte(i + k) & 0x3F);
    }
    constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
        return std::nullopt;
    i += length;
    return point;
}

void appendUtf8(std::string& out, char32_t point) {
    if (point < 0x80) {
        out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (point >> 6)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
}

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

} // namespace

std::u16string utf8ToUtf16(std::string_view text, const char* failureMessage) {
    std::u16string wide;
    wide.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::optional<char32_t> point = decodeUtf8(text, i);
        if (!point)
            throw std::runtime_error(failureMessage);
        if (*point < 0x10000) {
            wide.push_back(static_cast<char16_t>(*point));
        } else {
            wide.push_back(static_cast<char16_t>(0xD800 + ((*point - 0x10000) >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 + ((*point - 0x10000) & 0x3FF)));
        }
    }
    return wide;
}

namespace {

// A lone surrogate fails with failureMessage, or becomes U+FFFD when there is none.
std::string convertUtf16(std::u16string_view text, const char* failureMessage) {
    std::string utf8;
    utf8.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t point = text[i];
        if (point >= 0xD800 && point <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            point = 0x10000 + ((point - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (point >= 0xD800 && point <= 0xDFFF) {
            if (failureMessage)
                throw std::runtime_error(failureMessage);
            point = 0xFFFD;
        }
        appendUtf8(utf8, point);
    }
    return utf8;
}

} // namespace

std::string utf16ToUtf8(std::u16string_view text, const char* failureMessage) {
    return convertUtf16(text, failureMessage);
}

std::string utf16ToUtf8Replacing(std::u16string_view text) {
    return convertUtf16(text, nullptr);
}

std::filesystem::path pathFromUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8FromPath(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string hexText(std::span<const std::byte> bytes) {
    std::string text;
    text.reserve(2 * bytes.size());
    for (const std::byte byte : bytes) {
        text.push_back(kLowerDigits[std::to_integer<unsigned>(byte) >> 4]);
        text.push_back(kLowerDigits[std::to_integer<unsigned>(byte) & 0xF]);
    }
    return text;
}

std::string newIdentity() {
    std::array<std::byte, 16> bytes{};
    try {
        randomBytes(bytes);
    } catch (const std::exception&) {
        throw std::runtime_error("Cannot generate identity");
    }
    return hexText(bytes);
}

#ifndef _WIN32
// Windows asks the system for its GUIDs (win32/system.cpp).
std::string newGuid() {
    std::array<std::byte, 16> bytes{};
    randomBytes(bytes);
    bytes[6] = (bytes[6] & std::byte{0x0F}) | std::byte{0x40}; // version 4
    bytes[8] = (bytes[8] & std::byte{0x3F}) | std::byte{0x80}; // the RFC 4122 variant
    std::string guid;
    guid.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            guid.push_back('-');
        guid.push_back(kUpperDigits[std::to_integer<unsigned>(bytes[i]) >> 4]);
        guid.push_back(kUpperDigits[std::to_integer<unsigned>(bytes[i]) & 0xF]);
    }
    return guid;
}
#endif

std::string quoteArgument(std::string_view argument) {
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        quoted.push_back(c);
        backslashes = 0;
    }
    quoted.append(2 * backslashes, '\\');
    quoted.push_back('"');
    return quoted;
}

} // namespace platform
