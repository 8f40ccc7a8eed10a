// Buffered reading of a point file's body: fixed-size binary values, white-space-separated
// tokens and lines, straight out of a large reusable buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <streambuf>
#include <string_view>
#include <vector>

namespace quelmar::detail {

// No point file needs a line or a token this long; a longer one is refused rather than buffered.
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;

class ByteReader {
public:
    // Reads from the source's current position on, which is the start of the given line (counted
    // from 1); the source must outlive the reader.
    explicit ByteReader(std::streambuf& source, std::uint64_t firstLine = 1,
                        std::size_t chunkSize = std::size_t{1} << 20);

    // The next count bytes, consumed; nullptr when the source ends before count bytes.
    const unsigned char* take(std::size_t count) {
        if (end_ - begin_ < count && !fillTo(count))
            return nullptr;
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(buffer_.data()) + begin_;
        begin_ += count;
        return bytes;
    }

    // Consumes count bytes; false when the source ends first.
    bool skip(std::uint64_t count);

    // The next run of bytes other than white space (space, tab, line feed, vertical tab, form
    // feed, carriage return); nullopt at the end of the source. Valid until the next call. A token
    // longer than kMaxLineBytes fails with its line number.
    std::optional<std::string_view> token();

    // The next line without its line feed; a last line without a line feed is still a line.
    // nullopt at the end of the source. Valid until the next call. A line longer than
    // kMaxLineBytes fails with its line number.
    std::optional<std::string_view> line();

    // True when the source failed to read, as opposed to ending.
    bool readFailed() const noexcept { return readFailed_; }

private:
    // Moves the unread bytes to the front and reads more; false when nothing more came.
    bool fill();
    bool fillTo(std::size_t count);
    // Fails when the line or token being read has reached the longest one allowed.
    void checkLength(std::size_t length) const;

    std::streambuf& source_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0; // first unread byte
    std::size_t end_ = 0;   // one past the last byte read from the source
    std::uint64_t lineNumber_; // of the first unread byte, for lines and tokens
    bool atEnd_ = false;
    bool readFailed_ = false;
};

inline bool isBlank(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace quelmar::detail
