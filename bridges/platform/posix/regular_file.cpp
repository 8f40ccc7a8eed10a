#include "platform/files.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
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

std::ifstream openRegularFile(const std::filesystem::path& path) {
    std::ifstream in;
    Descriptor file;
    if (openIfRegular(path, file))
        // Reopening the open file through its descriptor reads the very file that was checked.
        in.open("/proc/self/fd/" + std::to_string(file.fd), std::ios::binary);
    else
        in.setstate(std::ios::failbit); // as a failed open leaves it, so `if (!in)` tells
    return in;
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
