// Where the decoders take their bytes from: a window of the file read through a buffer, or a layer
// held in memory. Reading past the end gives zero bytes and marks the input as overrun, so that a
// decoder can finish its point and the reader can then refuse it.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <vector>

namespace laz::detail {

class ByteInput {
public:
    ByteInput() = default;
    ByteInput(const ByteInput&) = delete;
    ByteInput& operator=(const ByteInput&) = delete;

    std::uint8_t next() { return cur_ != end_ ? *cur_++ : refillNext(); }
    bool overrun() const noexcept { return overrun_; }

protected:
    ~ByteInput() = default;
    virtual std::uint8_t refillNext() = 0;

    const std::uint8_t* cur_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    bool overrun_ = false;
};

class MemoryInput final : public ByteInput {
public:
    void reset(const std::uint8_t* data, std::size_t size) {
        cur_ = data;
        end_ = data + size;
        overrun_ = false;
    }

private:
    std::uint8_t refillNext() override {
        overrun_ = true;
        return 0;
    }
};

// The open file, shared by the streams of one reader, which may read on two threads: every read
// names its offset and holds the file for its seek and read.
class SharedFile {
public:
    explicit SharedFile(std::unique_ptr<std::istream> stream);

    bool isOpen() const noexcept { return stream_ != nullptr; }
    std::uint64_t size() const noexcept { return size_; }
    // Up to count bytes from the offset; fewer at the end of the file or when the read fails.
    std::size_t readAt(std::uint64_t offset, std::uint8_t* out, std::size_t count);

private:
    std::mutex mutex_;
    std::unique_ptr<std::istream> stream_; // null when it was not open
    std::uint64_t size_ = 0;
};

// A window [position, limit) of a file, read sequentially through a buffer.
class FileStream final : public ByteInput {
public:
    explicit FileStream(std::shared_ptr<SharedFile> file);

    std::uint64_t size() const noexcept { return file_->size(); }

    void seek(std::uint64_t position, std::uint64_t limit);
    std::uint64_t position() const noexcept { return bufferStart_ + static_cast<std::uint64_t>(cur_ - buffer_.data()); }
    std::uint64_t remaining() const noexcept { return limit_ - position(); }

    // Whole reads only: false (and the input overrun) when fewer bytes are left.
    bool read(std::uint8_t* out, std::size_t count);
    std::size_t readSome(std::uint8_t* out, std::size_t count); // as many as there are, up to count
    bool skip(std::uint64_t count);
    bool readU32(std::uint32_t& value);

private:
    std::uint8_t refillNext() override;
    bool fill();

    std::shared_ptr<SharedFile> file_;
    std::uint64_t limit_ = 0;
    std::uint64_t bufferStart_ = 0;
    std::vector<std::uint8_t> buffer_;
};

inline std::uint16_t loadU16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t loadU32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t loadU64(const std::uint8_t* p) noexcept {
    return static_cast<std::uint64_t>(loadU32(p)) | static_cast<std::uint64_t>(loadU32(p + 4)) << 32;
}
inline std::int32_t loadI32(const std::uint8_t* p) noexcept { return static_cast<std::int32_t>(loadU32(p)); }

} // namespace laz::detail
