// Child processes through CreateProcessW. The process handle is kept until the owner goes away,
// so the id stays reserved and an ended child reads as exited, not as unknown.
#include "platform/process.h"

#include "platform/text.h"
#include "wide.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <utility>
#include <vector>

namespace platform {

namespace {

// Message handed to the UTF-16 conversion when a path, an argument or environment text is not
// valid UTF-8.
constexpr const char* kBadText = "Invalid UTF-8 path";

// Deleter for OwnedHandle; it skips INVALID_HANDLE_VALUE as well as null, because CreateFileW
// reports failure with the former and the other helpers here return null.
struct HandleClose {
    void operator()(HANDLE handle) const noexcept {
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle);
    }
};
using OwnedHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleClose>;

// The command line the standard argument splitting turns back into the program and arguments.
std::wstring commandLine(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    // The program comes first so the child sees it as its zeroth argument; each part is quoted on
    // its own, the parts are joined with single spaces, and the whole line is widened once.
    std::string line = quoteArgument(utf8FromPath(program));
    for (const std::string& argument : arguments) {
        line.push_back(' ');
        line += quoteArgument(argument);
    }
    return win32::wide(line, kBadText);
}

// True when entry is "NAME=..." for exactly this name; the size check keeps entry[name.size()] in
// range and rules out a longer name that merely begins with this one, e.g. "PATHEXT=" against
// "PATH".
bool sameName(std::wstring_view entry, const std::wstring& name) {
    if (entry.size() <= name.size() || entry[name.size()] != L'=')
        return false;
    return std::equal(name.begin(), name.end(), entry.begin(), [](wchar_t a, wchar_t b) {
        return std::towupper(a) == std::towupper(b); // names are case-insensitive on Windows
    });
}

// The parent's environment block with the changes applied, or an empty block for "unchanged".
std::vector<wchar_t> environmentBlock(const std::map<std::string, std::optional<std::string>>& changes) {
    // An empty result makes CreateProcessW give the child the parent's environment as it is.
    if (changes.empty())
        return {};
    std::vector<std::wstring> entries;
    // The system's block is a run of zero-terminated strings ended by an empty one; the smart
    // pointer frees it on every exit, including a throw from the conversions below.
    const std::unique_ptr<wchar_t, decltype(&::FreeEnvironmentStringsW)> current(::GetEnvironmentStringsW(),
                                                                                &::FreeEnvironmentStringsW);
    for (const wchar_t* entry = current.get(); entry != nullptr && *entry != L'\0'; entry += wcslen(entry) + 1)
        entries.emplace_back(entry);
    for (const auto& [name, value] : changes) {
        const std::wstring wideName = win32::wide(name, kBadText);
        // Every existing entry with the name, in any letter case, is removed first, so a change
        // with a value replaces the variable and one without deletes it.
        std::erase_if(entries, [&](const std::wstring& entry) { return sameName(entry, wideName); });
        if (value) {
            std::wstring entry = wideName;
            entry.push_back(L'=');
            entry.append(win32::wide(*value, kBadText));
            // New and replaced values go to the end, in the map's order of names.
            entries.push_back(std::move(entry));
        }
    }
    std::vector<wchar_t> block;
    for (const std::wstring& entry : entries)
        block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
    block.push_back(L'\0');
    return block;
}

OwnedHandle openInheritable(const std::filesystem::path& path, bool write) {
    // The TRUE member makes the handle inheritable, which each handle named in the attribute list
    // of startWithStandardHandles must be.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return OwnedHandle(::CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// The parent's own standard handle as an inheritable duplicate, or nothing when it has none.
OwnedHandle inheritableCopy(DWORD which) {
    const HANDLE own = ::GetStdHandle(which);
    HANDLE copy = nullptr;
    // A parent without this standard handle is not an error: the caller leaves that slot of the
    // child empty.
    if (own == nullptr || own == INVALID_HANDLE_VALUE ||
        !::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return OwnedHandle(copy);
}

// Starts the child with the null device as its input and files or the parent's own handles as its
// output. The child inherits these three handles and no other: the attribute list names them, so
// handles that other threads of the host made inheritable stay with the host. Returns the system's
// error code, 0 when the child started.
DWORD startWithStandardHandles(const std::filesystem::path& program, std::wstring& line, DWORD flags,
                              std::vector<wchar_t>& environment, const ChildOptions& options,
                              PROCESS_INFORMATION& process) {
    // A requested file that cannot be opened returns its error; a parent lacking its own output or
    // error just gives the child none.
    const OwnedHandle input = openInheritable("NUL", false);
    const OwnedHandle output = options.standardOutput.empty() ? inheritableCopy(STD_OUTPUT_HANDLE)
                                                              : openInheritable(options.standardOutput, true);
    const OwnedHandle error = options.standardError.empty() ? inheritableCopy(STD_ERROR_HANDLE)
                                                            : openInheritable(options.standardError, true);
    if (!input || (!options.standardOutput.empty() && !output) || (!options.standardError.empty() && !error))
        return ::GetLastError();
    // Only handles that exist go into the list, so a parent without standard output passes two
    // handles rather than a null.
    std::vector<HANDLE> inherited{input.get()};
    for (const HANDLE handle : {output.get(), error.get()})
        if (handle != nullptr)
            inherited.push_back(handle);

    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<std::byte> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
        return ::GetLastError();
    // Declared after storage, so the list is deleted before its memory is freed.
    const std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>,
                          decltype(&::DeleteProcThreadAttributeList)>
        attributeList(attributes, &::DeleteProcThreadAttributeList);
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr))
        return ::GetLastError();

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = output.get();
    startup.StartupInfo.hStdError = error.get();
    startup.lpAttributeList = attributes;
    // bInheritHandles must be TRUE for the handle list to take effect; the three OwnedHandles
    // close the parent's copies when this returns, after the child holds its own.
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags | EXTENDED_STARTUPINFO_PRESENT,
                          environment.empty() ? nullptr : environment.data(), nullptr, &startup.StartupInfo, &process))
        return ::GetLastError();
    return 0;
}

} // namespace

void ChildProcess::release() noexcept {
    // A child whose exit wait has already seen is left alone; any other is ended with code 1 and
    // given up to kChildEndWait to go before its handle is closed.
    if (handle_ != nullptr && !exitCode_) {
        ::TerminateProcess(handle_, 1);
        ::WaitForSingleObject(handle_, static_cast<DWORD>(kChildEndWait.count()));
    }
    abandon();
}

void ChildProcess::abandon() noexcept {
    // Afterwards the object reads as never started: no handle, id 0 and no exit code.
    if (handle_ != nullptr)
        ::CloseHandle(handle_);
    handle_ = nullptr;
    id_ = 0;
    exitCode_.reset();
}

SystemResult<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments,
                                               const ChildOptions& options) {
    SystemResult<ChildProcess> result;
    std::wstring line = commandLine(program, arguments);
    std::vector<wchar_t> environment = environmentBlock(options.environment);
    // CREATE_UNICODE_ENVIRONMENT is needed because environmentBlock builds a wide-character block.
    const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    PROCESS_INFORMATION process{};
    BOOL started = FALSE;

    const bool redirect = !options.standardOutput.empty() || !options.standardError.empty();
    if (!redirect) {
        // The call the add-on makes: nothing inherited, no console window, default start-up.
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        // line.data() is passed because CreateProcessW may write into the command-line buffer, so
        // it must be a writable string.
        started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, flags,
                                   environment.empty() ? nullptr : environment.data(), nullptr, &startup, &process);
    } else {
        // This path yields the error code itself; started is set only so both paths share the
        // steps below.
        result.error = static_cast<int>(startWithStandardHandles(program, line, flags, environment, options, process));
        if (result.error != 0)
            return result;
        started = TRUE;
    }
    if (!started) {
        result.error = static_cast<int>(::GetLastError());
        return result;
    }
    ::CloseHandle(process.hThread);
    result.value.id_ = process.dwProcessId;
    result.value.handle_ = process.hProcess;
    return result;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    // A cached exit code is returned without asking the system, and an unstarted or abandoned
    // child returns nothing.
    if (exitCode_ || handle_ == nullptr)
        return exitCode_;
    // The limit is clamped below INFINITE so no value waits forever, and a negative limit becomes
    // a poll; e.g. -5 ms waits 0 ms.
    const auto wait = static_cast<DWORD>(std::clamp<long long>(limit.count(), 0, INFINITE - 1));
    if (::WaitForSingleObject(handle_, wait) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    // A child that ended but whose code cannot be read is recorded as -1, so later calls still see
    // it as exited.
    exitCode_ = ::GetExitCodeProcess(handle_, &code) ? static_cast<int>(code) : -1;
    return exitCode_;
}

void ChildProcess::terminate(unsigned exitCode) {
    // The exit code is not recorded here; a later wait reads it once the child has gone.
    if (handle_ != nullptr && !exitCode_)
        ::TerminateProcess(handle_, exitCode);
}

std::filesystem::path moduleFilePath(const void* addressInModule) {
    HMODULE module = nullptr;
    // The address stands in for a module name, as the FROM_ADDRESS flag requires;
    // UNCHANGED_REFCOUNT leaves the module's count as it was, so nothing needs freeing.
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCWSTR>(addressInModule), &module))
        throwSystemError("Cannot find the module's file", static_cast<int>(::GetLastError()));
    std::vector<wchar_t> buffer(32768);
    const DWORD length = ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    // GetModuleFileNameW returns the full buffer size when it truncates, so a length reaching the
    // size counts as failure, as does zero.
    if (length == 0 || length >= buffer.size())
        throwSystemError("Cannot find the module's file", static_cast<int>(::GetLastError()));
    return std::filesystem::path(std::wstring(buffer.data(), length));
}

} // namespace platform
