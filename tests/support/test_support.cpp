/*
 * Test helpers for temporary directories, whole-file reads and writes, and child processes.
 * runProcess sends a child's stdout and stderr to files in a fresh TempDir, waits for it to exit,
 * then reads both files back. SleepingChild can be killed without being collected, leaving a
 * zombie until reap(). On POSIX, failureUnlessBlocked runs a call on its own thread and, if the
 * call hangs opening a FIFO, keeps opening the FIFO for writing until the call returns.
 */
#include "test_support.h"

#include "platform/files.h"
#include "platform/text.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <iterator>
#include <stdexcept>
#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
#ifdef _WIN32
    // The name uses the first 12 characters of a new identity. create_directory returns false,
    // without throwing, if the name already exists.
    path_ = fs::temp_directory_path() / ("selvox-test-" + platform::newIdentity().substr(0, 12));
    fs::create_directory(path_);
#else
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, so the pattern must be a mutable
    // string that is read back into path_ afterwards.
    std::string pattern = (fs::temp_directory_path() / "selvox-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
#endif
}

TempDir::~TempDir() {
    std::error_code ignored;
    // A test may have stripped the directory's own permissions, so owner rights are added back
    // first to let remove_all enter it. Errors are ignored because a destructor must not throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Checking the stream after the write means a failed open and a failed write both raise the
    // same exception.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

bool waitForTheFileClockToPass(const fs::path& file, const fs::path& probe) {
    const std::int64_t changed = platform::fileStamp(file).changed;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each round rewrites the probe so it gets a fresh change time from the file system's clock.
    // The deadline uses steady_clock so wall-clock adjustments cannot shorten or stretch it, and
    // the 1 ms sleep keeps the loop from spinning.
    while (std::chrono::steady_clock::now() < giveUp) {
        fs::remove(probe);
        writeFile(probe, "");
        if (platform::fileStamp(probe).changed > changed)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool runningUnderWine() {
#ifdef _WIN32
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    // Wine's ntdll exports wine_get_version and Windows' does not.
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

std::uint64_t fileIdentity(const fs::path& path) {
#ifdef _WIN32
    // Access 0 opens the file only for its attributes, and FILE_FLAG_BACKUP_SEMANTICS lets
    // directories be opened too.
    const HANDLE file = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = file != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(file, &information);
    if (file != INVALID_HANDLE_VALUE)
        ::CloseHandle(file);
    // The index arrives as two 32-bit halves, joined high then low. 0 means the file could not be
    // opened or read.
    return known ? (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow : 0;
#else
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_ino) : 0;
#endif
}

bool setEnvironment(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    const auto wide = [](const std::string& text) {
        const std::u16string converted = platform::utf8ToUtf16(text, "Invalid UTF-8 test text");
        // Copying char16_t to wchar_t unit by unit keeps the text intact because wchar_t is UTF-16
        // on Windows.
        return std::wstring(converted.begin(), converted.end());
    };
    const std::wstring wideName = wide(name);
    const bool done = value ? ::SetEnvironmentVariableW(wideName.c_str(), wide(*value).c_str())
                            : ::SetEnvironmentVariableW(wideName.c_str(), nullptr);
    return done;
#else
    return (value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str())) == 0;
#endif
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> splitText(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    // getline yields no piece after a final separator, but keeps empty ones in the middle: "a,,b"
    // gives "a", "" and "b", and empty text gives none.
    for (std::string part; std::getline(in, part, separator);)
        parts.push_back(part);
    return parts;
}

ProcessResult runProcess(const fs::path& program, const std::vector<std::string>& arguments,
                         const EnvironmentChanges& environment) {
    // The capture directory lives until the return, so both files stay in place through the wait
    // and the reads.
    TempDir capture;
    platform::ChildOptions options{capture / "stdout", capture / "stderr", environment};
    platform::SystemResult<platform::ChildProcess> child = platform::ChildProcess::start(program, arguments, options);
    if (child.error != 0)
        throw std::runtime_error("cannot start " + program.string());
    ProcessResult result;
    // Waiting first ensures the child has finished writing before its files are read.
    result.exitCode = child.value.wait();
    result.out = readFile(capture / "stdout");
    result.err = readFile(capture / "stderr");
    return result;
}

#ifdef _WIN32
SleepingChild::SleepingChild() {
    platform::SystemResult<platform::ChildProcess> started =
        platform::ChildProcess::start(SLEEPING_PROGRAM, {"sleep", "600000"});
    if (started.error != 0)
        throw std::runtime_error("cannot start " SLEEPING_PROGRAM);
    child_ = std::move(started.value);
}

// The child's handle stays open, so the ended process lingers as a zombie does on POSIX.
void SleepingChild::killWithoutReaping() {
    child_.terminate(9);
    child_.wait();
}
#else
SleepingChild::SleepingChild() {
    platform::SystemResult<platform::ChildProcess> started = platform::ChildProcess::start("/bin/sleep", {"600"});
    if (started.error != 0)
        throw std::runtime_error("cannot start /bin/sleep");
    child_ = std::move(started.value);
}

void SleepingChild::killWithoutReaping() {
    ::kill(static_cast<pid_t>(child_.id()), SIGKILL);
    // Wait until the kernel has turned it into a zombie, without collecting it.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(child_.id()), &info, WEXITED | WNOWAIT);
}
#endif

// After killWithoutReaping, this wait collects the zombie.
void SleepingChild::reap() { child_.wait(); }

#ifndef _WIN32
void makeFifo(const fs::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed for " + path.string());
}

std::string failureUnlessBlocked(const fs::path& fifo, const std::function<void()>& call, std::chrono::seconds limit) {
    std::promise<std::string> outcome;
    std::future<std::string> result = outcome.get_future();
    // The lambda captures by reference, so every path below joins the thread before this frame
    // ends.
    std::thread caller([&] {
        try {
            call();
            outcome.set_value("no failure");
        } catch (const std::exception& failure) {
            outcome.set_value(failure.what());
        }
    });
    if (result.wait_for(limit) == std::future_status::ready) {
        caller.join();
        // The call finished in time: the result is its exception message or "no failure".
        return result.get();
    }
    // An open for reading waits for a writer; be that writer until the call lets go.
    while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        // With O_NONBLOCK, opening for writing fails while no reader has the FIFO open. The loop
        // retries every 10 ms until the call's open for reading can pair with one of these opens.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
    }
    caller.join();
    return "blocked";
}
#endif

} // namespace testing_support
