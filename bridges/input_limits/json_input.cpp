#include "input_limits/input_limits.h"

namespace quelmar {

using nlohmann::json;

namespace {

// The parser's position for a byte offset, counted as the parser counts it.
nlohmann::detail::position_t positionOf(std::string_view text, std::size_t byte) {
    const std::string_view read = text.substr(0, std::min(byte, text.size()));
    std::size_t lines = 0;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < read.size(); ++i)
        if (read[i] == '\n') {
            ++lines;
            lineStart = i + 1;
        }
    return {byte, byte - lineStart, lines};
}

// What a parsed value costs in memory beyond its text, as measured with the JSON library:
// an array or object, a member (a map node with its key), and any value in its parent.
constexpr std::size_t kContainerCost = 96;
constexpr std::size_t kMemberCost = 128;
constexpr std::size_t kValueCost = 32;
// Any document may cost this much; a larger one at most kCostPerByte per byte of its text.
constexpr std::size_t kBaseCost = std::size_t{1} << 20;
constexpr std::size_t kCostPerByte = 24;

[[noreturn]] void refuseShape(std::string_view text, std::size_t byte, const std::string& why) {
    throw json::parse_error::create(101, positionOf(text, byte + 1), "syntax error while parsing value - " + why,
                                    nullptr);
}

// Before anything is built: refuses text that opens more than kMaxJsonDepth arrays or objects,
// or that holds so many small values that building them would cost far more memory than the text
// itself. Only structure outside strings counts; malformed text is left to the parser.
void checkShape(std::string_view text) {
    const std::size_t budget = kBaseCost + kCostPerByte * text.size();
    std::size_t cost = 0;
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > kMaxJsonDepth)
                refuseShape(text, i, "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
            cost += kContainerCost + kValueCost;
            break;
        case ']':
        case '}':
            if (depth > 0)
                --depth;
            break;
        case ',':
            cost += kValueCost;
            break;
        case ':':
            cost += kMemberCost;
            break;
        default:
            break;
        }
        if (cost > budget)
            refuseShape(text, i, "too many values for a document of " + std::to_string(text.size()) + " bytes");
    }
}

// The parser's message repeats the token it stopped in, which may be most of the input and hold
// any bytes; the same error with that token quoted within bounds.
[[noreturn]] void rethrowBounded(const json::parse_error& error, std::string_view text) {
    const std::string_view message = error.what();
    constexpr std::string_view kLastRead = "last read: '";
    const std::size_t positionEnd = message.find(": ", message.find("parse error"));
    const std::size_t quoted = message.find(kLastRead);
    if (positionEnd == std::string_view::npos || quoted == std::string_view::npos || quoted < positionEnd ||
        !message.ends_with('\''))
        throw error;
    const std::size_t tokenStart = quoted + kLastRead.size();
    const std::string_view token = message.substr(tokenStart, message.size() - 1 - tokenStart);
    std::string what(message.substr(positionEnd + 2, tokenStart - positionEnd - 2));
    what += quoteInput(token);
    what += '\'';
    throw json::parse_error::create(error.id, positionOf(text, error.byte), what, nullptr);
}

} // namespace

json parseUntrustedJson(std::string_view text) {
    checkShape(text);
    try {
        return json::parse(text);
    } catch (const json::parse_error& error) {
        rethrowBounded(error, text);
    }
}

} // namespace quelmar
