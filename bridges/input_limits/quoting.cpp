#include "input_limits/input_limits.h"

#include <array>

namespace quelmar {
namespace {

// The length of the well-formed UTF-8 sequence at the start of text, or 0 when there is none
// (stray continuation bytes, overlong forms, surrogates, values beyond U+10FFFF, cut sequences).
std::size_t utf8SequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

void appendEscaped(std::string& out, unsigned char byte) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
}

// Appends text up to limit input bytes, escaped; returns the number of input bytes taken.
std::size_t appendPrintable(std::string& out, std::string_view text, std::size_t limit) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (i + 1 > limit)
                break;
            // Control characters would reach a terminal as commands, not as text.
            if (byte < 0x20 || byte == 0x7F)
                appendEscaped(out, byte);
            else
                out += static_cast<char>(byte);
            ++i;
            continue;
        }
        const std::size_t length = utf8SequenceLength(text.substr(i));
        const std::size_t taken = length == 0 ? 1 : length;
        if (i + taken > limit)
            break;
        // C1 controls (U+0080 to U+009F) act on terminals as well.
        if (length == 0 || (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)) {
            for (std::size_t k = 0; k < taken; ++k)
                appendEscaped(out, static_cast<unsigned char>(text[i + k]));
        } else {
            out.append(text.substr(i, length));
        }
        i += taken;
    }
    return i;
}

} // namespace

std::string quoteInput(std::string_view bytes) {
    std::string out;
    const std::size_t taken = appendPrintable(out, bytes, kMaxQuotedBytes);
    if (taken < bytes.size())
        out += "...";
    return out;
}

std::string printableText(std::string_view text) {
    std::string out;
    const std::size_t taken = appendPrintable(out, text, kMaxMessageBytes);
    if (taken < text.size())
        out += "...";
    return out;
}

} // namespace quelmar
