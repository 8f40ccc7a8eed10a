#include "detail/byte_input.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace laz::detail {

namespace {

constexpr std::size_t kBufferSize = 1 << 16;

// 64-bit offsets on every platform: LAS files pass 2 GB.
bool seekTo(std::FILE* file, std::uint64_t offset) {
#ifdef _WIN32
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

std::uint64_t sizeOf(std::FILE* file) {
#ifdef _WIN32
    if (_fseeki64(file, 0, SEEK_END) != 0)
        return 0;
    const __int64 end = _ftelli64(file);
#else
    if (fseeko(file, 0, SEEK_END) != 0)
        return 0;
    const off_t end = ftello(file);
#endif
    return end > 0 ? static_cast<std::uint64_t>(end) : 0;
}

} // namespace

File openFile(const std::filesystem::path& path) {
    std::error_code notFound;
    if (std::filesystem::is_directory(path, notFound))
        return nullptr;
#ifdef _WIN32
    return File(_wfopen(path.c_str(), L"rb"));
#else
    return File(std::fopen(path.c_str(), "rb"));
#endif
}

FileStream::FileStream(const std::filesystem::path& path) : file_(openFile(path)), buffer_(kBufferSize) {
    if (file_)
        size_ = sizeOf(file_.get());
    cur_ = end_ = buffer_.data();
}

void FileStream::seek(std::uint64_t position, std::uint64_t limit) {
    limit_ = std::min(limit, size_);
    bufferStart_ = std::min(position, limit_);
    cur_ = end_ = buffer_.data();
    overrun_ = false;
}

bool FileStream::fill() {
    bufferStart_ = position();
    cur_ = end_ = buffer_.data();
    const std::uint64_t wanted = std::min<std::uint64_t>(kBufferSize, limit_ - bufferStart_);
    if (wanted == 0 || !seekTo(file_.get(), bufferStart_))
        return false;
    const std::size_t got = std::fread(buffer_.data(), 1, static_cast<std::size_t>(wanted), file_.get());
    end_ = buffer_.data() + got;
    return got > 0;
}

std::uint8_t FileStream::refillNext() {
    if (!fill()) {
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
