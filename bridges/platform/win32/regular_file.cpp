#include "platform/files.h"

#include <windows.h>

#include <memory>
#include <type_traits>

namespace platform {
namespace {

struct HandleClose {
    void operator()(HANDLE handle) const noexcept { ::CloseHandle(handle); }
};
using OwnedHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleClose>;

// Opening a named pipe or a device never waits on Windows; the type is then read from the open
// handle, not from the name. The handle shares reading and writing but not deletion, so while it
// is held the name can be neither removed nor renamed over: a stream that opens the same name
// meanwhile gets the very file that was checked.
OwnedHandle openIfRegular(const std::filesystem::path& path) {
    const HANDLE opened = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    if (const OwnedHandle checked = openIfRegular(path))
        in.open(path, std::ios::binary);
    else
        in.setstate(std::ios::failbit); // as a failed open leaves it, so `if (!in)` tells
    return in;
}

bool isReadableRegularFile(const std::filesystem::path& path) { return openIfRegular(path) != nullptr; }

} // namespace platform
