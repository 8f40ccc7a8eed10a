#include "platform/detail/file_buffer.h"

#include <algorithm>
#include <cstring>
#include <ios>
#include <limits>

namespace platform {

namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

// A failed read: the stream that called in catches it and sets badbit, as it does for the
// standard file buffer's read errors, so a reader tells a failure from the end of the file.
std::size_t readOrThrow(const Handle& file, std::uint64_t offset, char* destination, std::size_t count) {
    const std::optional<std::size_t> got = readAt(file, offset, destination, count);
    if (!got)
        throw std::ios_base::failure("File read failed");
    return *got;
}

} // namespace

FileBuffer::FileBuffer(Handle file) : file_(std::move(file)), buffer_(kBufferBytes) {
    setg(buffer_.data(), buffer_.data(), buffer_.data());
}

std::uint64_t FileBuffer::position() const { return bufferStart_ + static_cast<std::uint64_t>(gptr() - eback()); }

void FileBuffer::moveTo(std::uint64_t position) {
    const std::uint64_t bufferEnd = bufferStart_ + static_cast<std::uint64_t>(egptr() - eback());
    if (position >= bufferStart_ && position <= bufferEnd) {
        setg(eback(), eback() + (position - bufferStart_), egptr());
        return;
    }
    bufferStart_ = position;
    setg(buffer_.data(), buffer_.data(), buffer_.data());
}

FileBuffer::int_type FileBuffer::underflow() {
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    bufferStart_ = position();
    setg(buffer_.data(), buffer_.data(), buffer_.data());
    const std::size_t got = readOrThrow(file_, bufferStart_, buffer_.data(), buffer_.size());
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    return got == 0 ? traits_type::eof() : traits_type::to_int_type(*gptr());
}

std::streamsize FileBuffer::xsgetn(char_type* destination, std::streamsize count) {
    std::streamsize done = 0;
    while (done < count) {
        const std::streamsize buffered = egptr() - gptr();
        if (buffered > 0) {
            const std::streamsize part = std::min(buffered, count - done);
            std::memcpy(destination + done, gptr(), static_cast<std::size_t>(part));
            gbump(static_cast<int>(part));
            done += part;
            continue;
        }
        const auto wanted = static_cast<std::size_t>(count - done);
        if (wanted < buffer_.size()) {
            if (traits_type::eq_int_type(underflow(), traits_type::eof()))
                break;
            continue;
        }
        // A large read bypasses the buffer; the buffer then starts, empty, where it ended.
        const std::uint64_t at = position();
        const std::size_t got = readOrThrow(file_, at, destination + done, wanted);
        if (got == 0)
            break;
        done += static_cast<std::streamsize>(got);
        bufferStart_ = at + got;
        setg(buffer_.data(), buffer_.data(), buffer_.data());
    }
    return done;
}

FileBuffer::pos_type FileBuffer::seekoff(off_type offset, std::ios_base::seekdir from, std::ios_base::openmode which) {
    if ((which & std::ios_base::in) == 0)
        return pos_type(off_type(-1));
    std::uint64_t base = 0;
    if (from == std::ios_base::cur) {
        base = position();
    } else if (from == std::ios_base::end) {
        const std::optional<std::uint64_t> size = fileSize(file_);
        if (!size)
            return pos_type(off_type(-1));
        base = *size;
    }
    // The magnitude of a negative offset, taken so that the most negative one does not overflow.
    const std::uint64_t back = offset < 0 ? static_cast<std::uint64_t>(-(offset + 1)) + 1 : 0;
    if (offset < 0 ? back > base : static_cast<std::uint64_t>(offset) > std::numeric_limits<std::int64_t>::max() - base)
        return pos_type(off_type(-1));
    const std::uint64_t target = offset < 0 ? base - back : base + static_cast<std::uint64_t>(offset);
    moveTo(target);
    return pos_type(static_cast<off_type>(target));
}

FileBuffer::pos_type FileBuffer::seekpos(pos_type position, std::ios_base::openmode which) {
    return seekoff(off_type(position), std::ios_base::beg, which);
}

InputFile::InputFile() : std::istream(nullptr) { setstate(std::ios_base::failbit); }

InputFile::InputFile(Handle file) : std::istream(nullptr), buffer_(std::make_unique<FileBuffer>(std::move(file))) {
    rdbuf(buffer_.get());
}

InputFile::InputFile(InputFile&& other) noexcept
    : std::istream(std::move(other)), buffer_(std::move(other.buffer_)) {
    takeBuffer(other);
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        std::istream::operator=(std::move(other)); // the state and the count of the last read
        buffer_ = std::move(other.buffer_);
        takeBuffer(other);
    }
    return *this;
}

// The stream moved from keeps its state but not the buffer, which the stream now owns.
void InputFile::takeBuffer(InputFile& from) noexcept {
    const iostate state = rdstate();
    rdbuf(buffer_.get());
    clear(state); // adds badbit when there is no buffer
    from.rdbuf(nullptr);
}

InputFile::~InputFile() = default;

void InputFile::close() noexcept {
    rdbuf(nullptr);
    buffer_.reset();
}

} // namespace platform
