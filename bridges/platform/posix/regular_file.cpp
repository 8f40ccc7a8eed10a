#include "platform/detail/file_buffer.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Opening with O_NONBLOCK returns at once for a FIFO; the type is then read from the open file,
// not from the name, so a file swapped after the check cannot slip through.
bool openIfRegular(const std::filesystem::path& path, Descriptor& file) {
    file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status {};
    return file.fd >= 0 && ::fstat(file.fd, &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace

InputFile openRegularFile(const std::filesystem::path& path) {
    Descriptor file;
    if (!openIfRegular(path, file))
        return InputFile();
    return InputFile(Handle(std::exchange(file.fd, -1)));
}

std::optional<std::size_t> readAt(const Handle& file, std::uint64_t offset, char* destination, std::size_t count) {
    for (;;) {
        const ssize_t got = ::pread(file.native(), destination, count, static_cast<off_t>(offset));
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            return std::nullopt;
    }
}

std::optional<std::uint64_t> fileSize(const Handle& file) {
    struct stat status {};
    if (::fstat(file.native(), &status) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
}

namespace {

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

} // namespace

FileStamp fileStamp(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        throw std::filesystem::filesystem_error("stat", path, std::error_code(errno, std::system_category()));
    return {static_cast<std::uint64_t>(status.st_size), nanoseconds(status.st_mtim), nanoseconds(status.st_ctim),
            static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
            static_cast<std::uint64_t>(status.st_nlink)};
}

bool isReadableRegularFile(const std::filesystem::path& path) {
    Descriptor file;
    return openIfRegular(path, file);
}

int openWithoutWaiting(const char* path, int flags, int mode) {
    const int fd = ::open(path, flags | O_NONBLOCK, mode);
    if (fd < 0)
        return fd;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || S_ISFIFO(status.st_mode)) {
        const int error = S_ISFIFO(status.st_mode) ? ENXIO : errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    // A regular file reads the same either way; leave it as the caller asked for it.
    if (S_ISREG(status.st_mode) && (flags & O_NONBLOCK) == 0)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace platform
