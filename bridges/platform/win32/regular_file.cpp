#include "platform/detail/file_buffer.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <system_error>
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

InputFile openRegularFile(const std::filesystem::path& path) {
    OwnedHandle file = openIfRegular(path);
    if (!file)
        return InputFile();
    return InputFile(Handle(file.release()));
}

std::optional<std::size_t> readAt(const Handle& file, std::uint64_t offset, char* destination, std::size_t count) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
    DWORD got = 0;
    if (::ReadFile(file.native(), destination, wanted, &got, &at))
        return got;
    if (::GetLastError() == ERROR_HANDLE_EOF)
        return 0;
    return std::nullopt;
}

std::optional<std::uint64_t> fileSize(const Handle& file) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.native(), &size))
        return std::nullopt;
    return static_cast<std::uint64_t>(size.QuadPart);
}

namespace {

// A FILETIME-style count of 100 ns since 1601-01-01 UTC as nanoseconds since 1970-01-01 UTC.
std::int64_t nanosecondsSince1970(LONGLONG ticksSince1601) {
    constexpr LONGLONG kTicksFrom1601To1970 = 116444736000000000;
    return static_cast<std::int64_t>(ticksSince1601 - kTicksFrom1601To1970) * 100;
}

[[noreturn]] void throwStampFailure(const std::filesystem::path& path) {
    throw std::filesystem::filesystem_error(
        "GetFileInformationByHandle", path,
        std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

} // namespace

FileStamp fileStamp(const std::filesystem::path& path) {
    // Reading attributes needs no read access to the contents, and shares everything, so that the
    // stamp of a file another program holds open can still be taken.
    const HANDLE opened =
        ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        throwStampFailure(path);
    const OwnedHandle file(opened);
    BY_HANDLE_FILE_INFORMATION identity{};
    FILE_BASIC_INFO times{};
    if (!::GetFileInformationByHandle(file.get(), &identity) ||
        !::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &times, sizeof times))
        throwStampFailure(path);
    FileStamp stamp;
    stamp.size = std::uint64_t{identity.nFileSizeHigh} << 32 | identity.nFileSizeLow;
    stamp.modified = nanosecondsSince1970(times.LastWriteTime.QuadPart);
    stamp.changed = nanosecondsSince1970(times.ChangeTime.QuadPart);
    stamp.volume = identity.dwVolumeSerialNumber;
    stamp.index = std::uint64_t{identity.nFileIndexHigh} << 32 | identity.nFileIndexLow;
    stamp.links = identity.nNumberOfLinks;
    return stamp;
}

bool isReadableRegularFile(const std::filesystem::path& path) { return openIfRegular(path) != nullptr; }

} // namespace platform
