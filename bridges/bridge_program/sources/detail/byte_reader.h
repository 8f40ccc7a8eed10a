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

class ByteReader {
public:
    // Reads from the source's current position on; the source must outlive the reader.
    explicit ByteReader(std::streambuf& source, std::size_t chunkSize = std::size_t{1} << 20);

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
    // feed, carriage return); nullopt at the end of the source. Valid until the next call.
    std::optional<std::string_view> token();

    // The next line without its line feed; a last line without a line feed is still a line.
    // nullopt at the end of the source. Valid until the next call.
    std::optional<std::string_view> line();

    // True when the source failed to read, as opposed to ending.
    bool readFailed() const noexcept { return readFailed_; }

private:
    // Moves the unread bytes to the front and reads more; false when nothing more came.
    bool fill();
    bool fillTo(std::size_t count);

    std::streambuf& source_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0; // first unread byte
    std::size_t end_ = 0;   // one past the last byte read from the source
    bool atEnd_ = false;
    bool readFailed_ = false;
};

inline bool isBlank(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace quelmar::detail
