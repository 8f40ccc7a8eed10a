// The stream buffer under platform::InputFile. Internal to the platform layer.
#pragma once

#include "platform/files.h"

#include <cstdint>
#include <optional>
#include <streambuf>
#include <vector>

namespace platform {

// Reads through a buffer of its own with positional reads, so a seek within the buffered bytes
// costs nothing and a large read goes straight into the caller's memory.
class FileBuffer : public std::streambuf {
public:
    explicit FileBuffer(Handle file);

protected:
    int_type underflow() override;
    std::streamsize xsgetn(char_type* destination, std::streamsize count) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir from, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
    std::uint64_t position() const;
    void moveTo(std::uint64_t position);

    Handle file_;
    std::vector<char> buffer_;
    std::uint64_t bufferStart_ = 0; // file offset of the buffer's first byte
};

// What each system provides (posix/regular_file.cpp, win32/regular_file.cpp): a read of up to
// count bytes at offset (0 at the end of the file, nothing on a failure) and the file's size.
std::optional<std::size_t> readAt(const Handle& file, std::uint64_t offset, char* destination, std::size_t count);
std::optional<std::uint64_t> fileSize(const Handle& file);

} // namespace platform
