// A child for the process tests, the same on every system:
//   platform-test-child exit N | sleep MS | await FILE | print TEXT | env NAME | stderr TEXT | observe PID
// and on Linux
//   platform-test-child held FILE
#include "platform/system.h"
#include "platform/text.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#elif defined(__linux__)
#include <cerrno>
#include <cstdio>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Watches a process that is not its child until it ends and prints how it ended: "watching" once
// it watches, then "exit N", or "signal N" for a POSIX process that a signal ended. On Linux it
// traces the process, the one way for a process other than the parent to learn a POSIX exit status.
int observe(const std::string& pidText) {
#ifdef _WIN32
    const HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                         static_cast<DWORD>(std::stoul(pidText)));
    if (process == nullptr) {
        std::cout << "cannot watch (Windows " << ::GetLastError() << ")" << std::endl;
        return 1;
    }
    std::cout << "watching" << std::endl;
    ::WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    ::CloseHandle(process);
    std::cout << "exit " << code << std::endl;
    return 0;
#elif defined(__linux__)
    const pid_t pid = static_cast<pid_t>(std::stol(pidText));
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) {
        std::cout << "cannot watch (errno " << errno << ")" << std::endl;
        return 1;
    }
    std::cout << "watching" << std::endl;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, __WALL) < 0) {
            if (errno == EINTR)
                continue;
            std::cout << "lost (errno " << errno << ")" << std::endl;
            return 1;
        }
        if (WIFEXITED(status)) {
            std::cout << "exit " << WEXITSTATUS(status) << std::endl;
            return 0;
        }
        if (WIFSIGNALED(status)) {
            std::cout << "signal " << WTERMSIG(status) << std::endl;
            return 0;
        }
        // A signal on its way to the watched process is passed on; a stop of the tracing itself is not.
        const int signal = WIFSTOPPED(status) && (status >> 16) == 0 ? WSTOPSIG(status) : 0;
        ::ptrace(PTRACE_CONT, pid, nullptr, signal);
    }
#else
    (void)pidText;
    std::cout << "cannot watch (unsupported)" << std::endl;
    return 1;
#endif
}

#ifdef __linux__
// Has a process of its own (the holder) trace this one, then waits to be ended. A traced process's
// end is reported to its tracer alone: while the holder lives, the parent cannot collect this
// process once it has ended, as it cannot collect a child stuck in the kernel. The holder writes
// "held HOLDERPID" to the file (or "unheld ERRNO" when it may not trace), keeps the end to itself
// for two minutes at most, and then lets the parent have it.
int holdOwnEnd(const std::string& file) {
    int ready[2];
    if (::pipe(ready) != 0)
        return 102;
    const pid_t child = ::getpid();
    const pid_t holder = ::fork();
    if (holder < 0)
        return 103;
    if (holder == 0) {
        char go = 0;
        if (::read(ready[0], &go, 1) != 1)
            ::_exit(104);
        const bool held = ::ptrace(PTRACE_SEIZE, child, nullptr, nullptr) == 0;
        const std::string text = held ? "held " + std::to_string(::getpid()) : "unheld " + std::to_string(errno);
        {
            std::ofstream out(file + ".partial");
            out << text << "\n";
        }
        std::rename((file + ".partial").c_str(), file.c_str()); // the file appears whole
        if (held)
            std::this_thread::sleep_for(std::chrono::minutes(2));
        ::_exit(0);
    }
    ::prctl(PR_SET_PTRACER, holder, 0, 0, 0); // where only ancestors may trace, the holder may too
    if (::write(ready[1], "g", 1) != 1)
        return 105;
    for (;;)
        ::pause();
}
#endif

// Runs until the file exists, so that a test decides when the child ends instead of a duration
// that a slow or busy machine may overrun before the test has looked. A test that never creates
// the file still gets its child back, after two minutes, with a code of its own.
int awaitFile(const std::string& file) {
    const std::filesystem::path path = platform::pathFromUtf8(file);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (std::error_code ignored; !std::filesystem::exists(path, ignored);) {
        if (std::chrono::steady_clock::now() > deadline)
            return 106;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

int run(const std::string& command, const std::string& argument) {
    if (command == "exit")
        return std::stoi(argument);
    if (command == "observe")
        return observe(argument);
    if (command == "await")
        return awaitFile(argument);
#ifdef __linux__
    if (command == "held")
        return holdOwnEnd(argument);
#endif
    if (command == "sleep")
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argument)));
    else if (command == "print")
        std::cout << argument;
    else if (command == "stderr")
        std::cerr << argument;
    else if (command == "env")
        std::cout << platform::environmentVariable(argument).value_or("<unset>");
    else
        return 101;
    return 0;
}
} // namespace

#ifdef _WIN32
#include "platform/text.h"

#include <fcntl.h>
#include <io.h>

// Arguments as the system passed them, in UTF-16, and output bytes unchanged.
int wmain(int argc, wchar_t** argv) {
    if (argc != 3)
        return 100;
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    const auto utf8 = [](std::wstring_view text) {
        return platform::utf16ToUtf8(std::u16string(text.begin(), text.end()), "Invalid UTF-16 argument");
    };
    return run(utf8(argv[1]), utf8(argv[2]));
}
#else
int main(int argc, char** argv) {
    if (argc != 3)
        return 100;
    return run(argv[1], argv[2]);
}
#endif
