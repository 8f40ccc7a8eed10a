// Archicad keeps text as UTF-16 (GS::UniString), the add-on as UTF-8 and UTF-16. Conversions are
// strict: text that is not what it claims to be is refused, never repaired, so that a name or a
// path is never silently changed on its way into a project.
#include "archicad23_adapter/adapter.h"

#include <algorithm>

namespace ac23adapter {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes the character at text[at], moving at past it; none for a sequence that is overlong,
// cut short, a surrogate or beyond U+10FFFF.
std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    std::size_t length = 0;
    char32_t code = 0;
    char32_t least = 0; // the smallest code point that needs this many bytes
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
        least = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() - at < length)
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if (!isContinuation(byte(at + i)))
            return std::nullopt;
        code = (code << 6) | (byte(at + i) & 0x3Fu);
    }
    if (code < least || code > kMaxCodePoint || (code >= 0xD800 && code <= 0xDFFF))
        return std::nullopt;
    at += length;
    return code;
}

void appendUtf8(std::string& out, char32_t code) {
    const auto put = [&](char32_t value) { out.push_back(static_cast<char>(static_cast<unsigned char>(value))); };
    if (code < 0x80) {
        put(code);
    } else if (code < 0x800) {
        put(0xC0 | (code >> 6));
        put(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        put(0xE0 | (code >> 12));
        put(0x80 | ((code >> 6) & 0x3F));
        put(0x80 | (code & 0x3F));
    } else {
        put(0xF0 | (code >> 18));
        put(0x80 | ((code >> 12) & 0x3F));
        put(0x80 | ((code >> 6) & 0x3F));
        put(0x80 | (code & 0x3F));
    }
}

} // namespace

std::optional<std::u16string> utf16FromUtf8(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::optional<char32_t> code = decodeUtf8(text, at);
        if (!code)
            return std::nullopt;
        if (*code < 0x10000) {
            out.push_back(static_cast<char16_t>(*code));
        } else {
            const char32_t offset = *code - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
        }
    }
    return out;
}

std::optional<std::string> utf8FromUtf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char16_t unit = text[at];
        if (isLowSurrogate(unit))
            return std::nullopt;
        if (!isHighSurrogate(unit)) {
            appendUtf8(out, unit);
            continue;
        }
        if (at + 1 == text.size() || !isLowSurrogate(text[at + 1]))
            return std::nullopt;
        const char32_t high = unit - 0xD800u;
        const char32_t low = text[++at] - 0xDC00u;
        appendUtf8(out, 0x10000 + ((high << 10) | low));
    }
    return out;
}

std::size_t utf16Length(const char16_t* text) {
    if (text == nullptr)
        return 0;
    std::size_t length = 0;
    while (text[length] != 0)
        ++length;
    return length;
}

std::size_t copyUtf8(std::string_view text, char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0)
        return 0;
    std::size_t length = std::min(text.size(), size - 1);
    // Cut before the lead byte of a character that does not fit whole; a character has at most
    // three continuation bytes, which bounds the walk back even in text that is not UTF-8.
    if (length < text.size())
        for (int back = 0; back < 3 && length > 0 && isContinuation(static_cast<unsigned char>(text[length])); ++back)
            --length;
    std::copy_n(text.data(), length, buffer);
    buffer[length] = '\0';
    return length;
}

std::size_t copyUtf16(std::u16string_view text, char16_t* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0)
        return 0;
    std::size_t length = std::min(text.size(), size - 1);
    if (length < text.size() && length > 0 && isHighSurrogate(text[length - 1]) && isLowSurrogate(text[length]))
        --length;
    std::copy_n(text.data(), length, buffer);
    buffer[length] = u'\0';
    return length;
}

std::string literalFormat(std::string_view text) {
    std::string format;
    format.reserve(text.size());
    for (const char c : text) {
        format.push_back(c);
        if (c == '%')
            format.push_back('%');
    }
    return format;
}

// A parameter name is one word of a GDL script: printable ASCII without spaces, short enough for
// Archicad's fixed field.
std::optional<std::string> archicadParameterName(std::string_view name) {
    if (name.empty() || name.size() > archicad::kParNameSize - 1)
        return std::nullopt;
    for (const char c : name)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) > '~')
            return std::nullopt;
    return std::string(name);
}

} // namespace ac23adapter
