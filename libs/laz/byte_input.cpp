/*
 * Gives decoders buffered byte input from one file that several streams share. SharedFile owns the
 * istream and serves each read at an absolute offset under a mutex, seeking first, so streams
 * never depend on the file's current position. A FileStream reads through it in 64 KiB windows
 * between the position and limit set by seek. Running out sets an overrun flag that only seek
 * clears.
 */
#include "laz/detail/byte_input.h"

#include <algorithm>
#include <cstring>

namespace laz::detail {

namespace {

constexpr std::size_t kBufferSize = 1 << 16;

} // namespace

SharedFile::SharedFile(std::unique_ptr<std::istream> stream) {
    // A missing or failed stream leaves stream_ null and the size 0, so every readAt returns 0.
    if (!stream || !*stream)
        return;
    stream->seekg(0, std::ios::end);
    const std::streamoff end = stream->tellg();
    // tellg reports -1 on failure, which counts as an empty file.
    size_ = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    stream_ = std::move(stream);
}

std::size_t SharedFile::readAt(std::uint64_t offset, std::uint8_t* out, std::size_t count) {
    if (!stream_)
        return 0;
    const std::lock_guard lock(mutex_);
    stream_->clear(); // a short read before leaves the stream failed
    if (!stream_->seekg(static_cast<std::streamoff>(offset)))
        return 0;
    stream_->read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count));
    return static_cast<std::size_t>(stream_->gcount());
}

FileStream::FileStream(std::shared_ptr<SharedFile> file) : file_(std::move(file)), buffer_(kBufferSize) {
    cur_ = end_ = buffer_.data();
}

void FileStream::seek(std::uint64_t position, std::uint64_t limit) {
    // Clamping the limit to the file size and the position to the limit makes a range past the end
    // read as empty.
    limit_ = std::min(limit, file_->size());
    bufferStart_ = std::min(position, limit_);
    cur_ = end_ = buffer_.data();
    overrun_ = false;
}

bool FileStream::fill() {
    bufferStart_ = position();
    cur_ = end_ = buffer_.data();
    const std::uint64_t wanted = std::min<std::uint64_t>(kBufferSize, limit_ - bufferStart_);
    if (wanted == 0)
        return false;
    const std::size_t got = file_->readAt(bufferStart_, buffer_.data(), static_cast<std::size_t>(wanted));
    end_ = buffer_.data() + got;
    return got > 0;
}

std::uint8_t FileStream::refillNext() {
    if (!fill()) {
        // Past the limit the caller gets zero bytes and must check overrun().
        overrun_ = true;
        return 0;
    }
    return *cur_++;
}

bool FileStream::read(std::uint8_t* out, std::size_t count) {
    if (readSome(out, count) == count)
        return true;
    overrun_ = true;
    return false;
}

std::size_t FileStream::readSome(std::uint8_t* out, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        if (cur_ == end_ && !fill())
            break;
        const std::size_t step = std::min(count - done, static_cast<std::size_t>(end_ - cur_));
        std::memcpy(out + done, cur_, step);
        cur_ += step;
        done += step;
    }
    return done;
}

bool FileStream::skip(std::uint64_t count) {
    if (count > remaining()) {
        overrun_ = true;
        return false;
    }
    const std::uint64_t target = position() + count;
    // A target inside the loaded window, or at its end, only moves the cursor; beyond it the
    // window is emptied at the target, so the next read fills from there.
    if (target <= bufferStart_ + static_cast<std::uint64_t>(end_ - buffer_.data())) {
        cur_ = buffer_.data() + (target - bufferStart_);
    } else {
        bufferStart_ = target;
        cur_ = end_ = buffer_.data();
    }
    return true;
}

bool FileStream::readU32(std::uint32_t& value) {
    std::uint8_t bytes[4];
    if (!read(bytes, 4))
        return false;
    value = loadU32(bytes);
    return true;
}

} // namespace laz::detail
