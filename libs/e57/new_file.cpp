// Creating an output file only where nothing is, in one step of the system: a check for an
// existing file followed by an ordinary open would truncate a file that appeared in between.
#include "e57/detail/pages.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace e57::detail {

void createNewFile(const std::filesystem::path& path) {
#ifdef _WIN32
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                      nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        const bool exists = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
        throw Error(std::string(exists ? kFileExists : kOpenFailed), "fileName=" + pathText(path));
    }
    ::CloseHandle(file);
#else
    // O_EXCL also refuses a symbolic link, dangling or not, instead of creating its target.
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file < 0)
        throw Error(std::string(errno == EEXIST ? kFileExists : kOpenFailed), "fileName=" + pathText(path));
    ::close(file);
#endif
}

} // namespace e57::detail
