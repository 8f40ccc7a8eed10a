#include "platform/files.h"

#include <windows.h>

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <memory>
#include <type_traits>

namespace platform {
namespace {

struct HandleClose {
    void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleClose>;

// Opening a named pipe or a device never waits on Windows; the type is then read from the open
// handle, not from the name. Sharing deletion too lets the open succeed while another process
// renames or removes the file: a window's session file is published by a rename, and the
// renaming process holds its handle a moment after the new name appears.
OwnedHandle openIfRegular(const std::filesystem::path& path) {
    const HANDLE opened = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        return nullptr;
    OwnedHandle file(opened);
    BY_HANDLE_FILE_INFORMATION information{};
    if (::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.get(), &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return nullptr;
    return file;
}

} // namespace

std::ifstream openRegularFile(const std::filesystem::path& path) {
    std::ifstream in;
    if (OwnedHandle file = openIfRegular(path)) {
        // The stream takes over the very handle that was checked: a descriptor on it, a C file on
        // the descriptor, and a file buffer on that, swapped into the stream's own buffer. Opening
        // the name a second time could meet another file, or fail for the sharing of the first.
        const int descriptor = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file.get()), _O_RDONLY | _O_BINARY);
        if (descriptor != -1) {
            file.release(); // closed with the descriptor from now on
            __gnu_cxx::stdio_filebuf<char> buffer(descriptor, std::ios::in | std::ios::binary);
            if (buffer.is_open())
                in.rdbuf()->swap(buffer);
            else
                ::_close(descriptor);
        }
    }
    if (!in.is_open())
        in.setstate(std::ios::failbit); // as a failed open leaves it, so `if (!in)` tells
    return in;
}

bool isReadableRegularFile(const std::filesystem::path& path) { return openIfRegular(path) != nullptr; }

} // namespace platform
