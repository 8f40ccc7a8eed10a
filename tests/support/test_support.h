// What the tests share: temporary directories, whole files, and running a program as a separate
// process with its output captured.
#pragma once

#include "platform/process.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory that is removed with everything in it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void writeFile(const std::filesystem::path& path, const std::string& content);

// Waits until the file system's clock has passed the file's change time, writing the probe file
// to read it. The system stamps files from a clock that advances in ticks: a file rewritten within
// the tick it was last changed in keeps its change time, however fast or slow the machine is.
// False when the clock stood still for 10 s, a fault of its own.
bool waitForTheFileClockToPass(const std::filesystem::path& file, const std::filesystem::path& probe);

// Sets (a value) or removes (nullopt) a variable of this process's environment, UTF-8. False when
// the system refuses it (Windows holds no value over 32,767 characters).
bool setEnvironment(const std::string& name, const std::optional<std::string>& value);
std::string readFile(const std::filesystem::path& path);

// Whether the test runs under Wine, which reports one link for every file (hard links themselves
// are real: both names are the same file).
bool runningUnderWine();

// The file's identity on its volume (the inode; the file index on Windows): equal for two hard
// links of one file.
std::uint64_t fileIdentity(const std::filesystem::path& path);

// Text cut at a separator, the separator dropped: "a,b," gives "a" and "b"; lines of a reading
// as point-dump prints it, or the fields of one line.
std::vector<std::string> splitText(const std::string& text, char separator);

struct ProcessResult {
    int exitCode = -1; // the exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvironmentChanges = decltype(platform::ChildOptions::environment);

// Runs the program to its end with the arguments, standard input empty, and returns what it did.
ProcessResult runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const EnvironmentChanges& environment = {});

// A child process that sleeps until it is told otherwise; killed and reaped when the object goes.
class SleepingChild {
public:
    SleepingChild();
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;

    unsigned pid() const noexcept { return child_.id(); }
    void killWithoutReaping(); // leaves a zombie until reap()
    void reap();

private:
    platform::ChildProcess child_;
};

#ifndef _WIN32
// Makes a FIFO (mode 0600) at the path, in place of a file the code under test should read.
void makeFifo(const std::filesystem::path& path);

// The message of what the call throws, "no failure", or "blocked" when the call is still waiting
// after the limit: then it is released by opening the FIFO for writing, so the test can end.
std::string failureUnlessBlocked(const std::filesystem::path& fifo, const std::function<void()>& call,
                                 std::chrono::seconds limit = std::chrono::seconds(20));
#endif

} // namespace testing_support
