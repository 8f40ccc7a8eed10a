/*
 * Reads a stream buffer through one growable buffer, in which [begin_, end_) holds the bytes read
 * but not yet consumed. take, skip, token and line consume from that window and call fill when it
 * runs short. fill compacts the window to the front, doubles the buffer only when the window fills
 * it, and reads as much as fits. The line number follows the line feeds that token and line pass
 * over, so checkLength can name the line. Once the source ends or fails, fill returns false on
 * every later call.
 */
#include "sources/detail/byte_reader.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

namespace quelmar::detail {

ByteReader::ByteReader(std::streambuf& source, std::uint64_t firstLine, std::size_t chunkSize)
    : source_(source), buffer_(chunkSize), lineNumber_(firstLine) {}

void ByteReader::checkLength(std::size_t length) const {
    if (length >= kMaxLineBytes)
        throw std::runtime_error("Line " + std::to_string(lineNumber_) + " is longer than " +
                                 std::to_string(kMaxLineBytes) + " bytes");
}

bool ByteReader::fill() {
    if (atEnd_)
        return false;
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // The buffer grows only when unread bytes fill it, as with an unfinished line longer than the
    // chunk: a 1 MiB buffer full of one line grows to 2 MiB.
    if (end_ == buffer_.size())
        buffer_.resize(buffer_.size() * 2);
    std::streamsize got = 0;
    // A throwing read counts as both a failure and the end of input; readFailed is what tells the
    // two apart.
    try {
        got = source_.sgetn(buffer_.data() + end_, static_cast<std::streamsize>(buffer_.size() - end_));
    } catch (const std::exception&) {
        // A file buffer reports a failed read by throwing.
        readFailed_ = true;
    }
    if (got <= 0) {
        atEnd_ = true;
        return false;
    }
    end_ += static_cast<std::size_t>(got);
    return true;
}

bool ByteReader::fillTo(std::size_t count) {
    while (end_ - begin_ < count)
        if (!fill())
            return false;
    return true;
}

bool ByteReader::skip(std::uint64_t count) {
    while (count > 0) {
        if (begin_ == end_ && !fill())
            return false;
        // Each step consumes what is buffered, up to the rest of count, so a skip longer than the
        // buffer reads through it chunk by chunk without growing it.
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(count, end_ - begin_));
        begin_ += step;
        count -= step;
    }
    return true;
}

std::optional<std::string_view> ByteReader::token() {
    for (;;) {
        while (begin_ < end_ && isBlank(buffer_[begin_])) {
            // Line feeds skipped as white space advance the count, so that it names the line of
            // the token returned.
            if (buffer_[begin_] == '\n')
                ++lineNumber_;
            ++begin_;
        }
        if (begin_ < end_)
            break;
        if (!fill())
            return std::nullopt;
    }
    std::size_t length = 0;
    for (;;) {
        while (begin_ + length < end_ && !isBlank(buffer_[begin_ + length]))
            ++length;
        if (begin_ + length < end_)
            break;
        // The length is checked before each fill while the token runs to the end of the buffered
        // bytes, so an overlong token fails before the buffer grows again. A failed fill ends the
        // token at the end of the source.
        checkLength(length);
        if (!fill())
            break;
    }
    // The view points into buffer_, which the next fill may shift or reallocate.
    const std::string_view text(buffer_.data() + begin_, length);
    begin_ += length;
    return text;
}

std::optional<std::string_view> ByteReader::line() {
    // searched holds how many bytes were already scanned without finding a line feed, so each pass
    // after a fill looks only at new bytes. start is recomputed because fill moves the bytes.
    std::size_t searched = 0;
    for (;;) {
        const char* start = buffer_.data() + begin_;
        const void* feed = std::memchr(start + searched, '\n', end_ - begin_ - searched);
        if (feed != nullptr) {
            const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(feed) - start);
            checkLength(length);
            begin_ += length + 1;
            ++lineNumber_;
            return std::string_view(start, length);
        }
        searched = end_ - begin_;
        checkLength(searched);
        if (!fill())
            break;
    }
    // Trailing text with no line feed is returned as the last line, without advancing the line
    // number.
    if (begin_ == end_)
        return std::nullopt;
    const std::string_view last(buffer_.data() + begin_, end_ - begin_);
    begin_ = end_;
    return last;
}

} // namespace quelmar::detail
