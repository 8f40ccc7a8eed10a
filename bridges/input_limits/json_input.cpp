#include "input_limits/input_limits.h"

#include <cstddef>
#include <iterator>

namespace quelmar {

using nlohmann::json;

namespace {

// Where the parser stands for a byte offset, as the library counts it: bytes read in all, bytes
// read on the current line, and line breaks read.
struct TextPosition {
    std::size_t byte = 0;
    std::size_t column = 0;
    std::size_t lines = 0;
};

TextPosition positionOf(std::string_view text, std::size_t byte) {
    const std::string_view read = text.substr(0, std::min(byte, text.size()));
    TextPosition position{byte, byte, 0};
    for (std::size_t i = 0; i < read.size(); ++i)
        if (read[i] == '\n') {
            ++position.lines;
            position.column = byte - (i + 1);
        }
    return position;
}

[[noreturn]] void throwParseError(int id, std::string_view text, std::size_t byte, const std::string& what) {
    const TextPosition at = positionOf(text, byte);
    throw json::parse_error::create(id, {at.byte, at.column, at.lines}, what, nullptr);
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
    throwParseError(error.id, text, error.byte, what);
}

// The text as the parser reads it, one byte at a time, counting the bytes read so far.
class CountingReader {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingReader(const char* at, std::size_t& read) : at_(at), read_(&read) {}
    reference operator*() const { return *at_; }
    CountingReader& operator++() {
        ++at_;
        ++*read_;
        return *this;
    }
    CountingReader operator++(int) {
        CountingReader before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingReader& other) const { return at_ == other.at_; }

private:
    const char* at_;
    std::size_t* read_;
};

// What a parsed value costs in memory beyond its text, as measured with the JSON library:
// an array or object, a member (a map node with its key), and any value in its parent.
constexpr std::size_t kContainerCost = 96;
constexpr std::size_t kMemberCost = 128;
constexpr std::size_t kValueCost = 32;
// Any document may cost this much; a larger one at most kCostPerByte per byte of its text.
constexpr std::size_t kBaseCost = std::size_t{1} << 20;
constexpr std::size_t kCostPerByte = 24;

// Follows the parser's events without building anything: refuses text that opens more than
// kMaxJsonDepth arrays or objects, or that holds so many small values that building them would
// cost far more memory than the text itself. Errors of the text itself are the parser's.
class ShapeCheck {
public:
    ShapeCheck(std::string_view text, const std::size_t& read)
        : text_(text), read_(read), budget_(kBaseCost + kCostPerByte * text.size()) {}

    bool null() { return charge(kValueCost); }
    bool boolean(bool) { return charge(kValueCost); }
    bool number_integer(json::number_integer_t) { return charge(kValueCost); }
    bool number_unsigned(json::number_unsigned_t) { return charge(kValueCost); }
    bool number_float(json::number_float_t, const json::string_t&) { return charge(kValueCost); }
    bool string(json::string_t&) { return charge(kValueCost); }
    bool binary(json::binary_t&) { return charge(kValueCost); }
    bool key(json::string_t&) { return charge(kMemberCost); }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        if constexpr (std::is_same_v<Exception, json::parse_error>)
            rethrowBounded(error, text_);
        else
            throw error;
    }

private:
    bool open() {
        if (++depth_ > kMaxJsonDepth)
            refuse("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        return charge(kContainerCost + kValueCost);
    }

    bool close() {
        --depth_;
        return true;
    }

    bool charge(std::size_t cost) {
        cost_ += cost;
        if (cost_ > budget_)
            refuse("too many values for a document of " + std::to_string(text_.size()) + " bytes");
        return true;
    }

    [[noreturn]] void refuse(const std::string& why) {
        throwParseError(101, text_, read_, "syntax error while parsing value - " + why);
    }

    std::string_view text_;
    const std::size_t& read_;
    std::size_t budget_;
    std::size_t cost_ = 0;
    std::size_t depth_ = 0;
};

} // namespace

json parseUntrustedJson(std::string_view text) {
    std::size_t read = 0;
    ShapeCheck check(text, read);
    json::sax_parse(CountingReader(text.data(), read), CountingReader(text.data() + text.size(), read), &check);
    return json::parse(text);
}

} // namespace quelmar
