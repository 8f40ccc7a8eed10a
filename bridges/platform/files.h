// Files the programs place rather than write: links where the file system allows them.
#pragma once

#include "platform/pipe.h"

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>

namespace platform {

// Makes destination a hard link to source, or a copy where linking is not possible (another
// volume). Never replaces an existing destination: that fails as a file-system error naming
// "copy_file".
void linkOrCopy(const std::filesystem::path& source, const std::filesystem::path& destination);

// What tells one state of a file from another without reading it: its size, its modification
// time, which anyone may set back (copy tools that keep a file's time do), the file's identity on
// its volume, and the time its metadata last changed, which the system sets and nothing else can.
// Both times are nanoseconds since 1970-01-01 UTC at the file system's own resolution. A file
// replaced by another, even of the same size and time, has another identity or change time.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    std::uint64_t volume = 0; // device (POSIX), volume serial number (Windows)
    std::uint64_t index = 0;  // inode (POSIX), file index (Windows)
    std::uint64_t links = 0;  // the file's names: its hard links, itself included
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file the path names, following symbolic links. Throws
// std::filesystem::filesystem_error when the file cannot be examined.
FileStamp fileStamp(const std::filesystem::path& path);

// Files read from outside may be anything a path can name. These open only regular files, and
// open them without waiting: a FIFO or a device in place of a file would otherwise block the
// open until something writes to it.

class FileBuffer;

// A file open for binary reading: a stream over the very handle that was checked when it was
// opened. The same code serves every compiler; only the read and size calls are the system's.
class InputFile : public std::istream {
public:
    InputFile(); // not open, in the failed state, as a failed open of a std::ifstream leaves it
    explicit InputFile(Handle file);
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile() override;

    bool is_open() const noexcept { return buffer_ != nullptr; }
    void close() noexcept; // the stream cannot read afterwards

private:
    void takeBuffer(InputFile& from) noexcept;

    std::unique_ptr<FileBuffer> buffer_;
};

// The file opened for binary reading, or a stream that is not open (and in the failed state)
// when the path cannot be opened or does not name a regular file.
InputFile openRegularFile(const std::filesystem::path& path);

// Whether the path names a regular file that can be opened for reading now. For files that a
// library opens by name.
bool isReadableRegularFile(const std::filesystem::path& path);

#ifndef _WIN32
// For a library that opens files by name through an open(2)-style call it lets the program
// replace (SQLite's unix VFS does): the same call, except that it never waits in the open and
// refuses a FIFO, failing with ENXIO as an open of a FIFO without a reader does. Other files that
// are not regular (directories, devices) stay open without waiting, so their reads do not wait
// either. Windows has no FIFOs among its files and no such call to replace.
int openWithoutWaiting(const char* path, int flags, int mode);
#endif

} // namespace platform
