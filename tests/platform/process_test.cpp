#include "platform/process.h"
#include "platform/text.h"

#include "expected_errors.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <sys/wait.h>
#endif

namespace {

using namespace std::chrono_literals;
using platform::ChildProcess;
using platform_test::kExpected;

ChildProcess start(const std::vector<std::string>& arguments, const platform::ChildOptions& options = {}) {
    platform::SystemResult<ChildProcess> started = ChildProcess::start(CHILD_PROGRAM, arguments, options);
    EXPECT_EQ(started.error, 0);
    return std::move(started.value);
}

// The file's text once it holds a whole line, or what it holds when the limit has passed.
std::string firstLine(const std::filesystem::path& file, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::error_code ignored;
        const std::string text = std::filesystem::exists(file, ignored) ? testing_support::readFile(file) : "";
        if (text.find('\n') != std::string::npos || std::chrono::steady_clock::now() > deadline)
            return text;
        std::this_thread::sleep_for(10ms);
    }
}

// Ends a process that no owner holds any more.
void endById(std::uint32_t id) {
#ifdef _WIN32
    const HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    ASSERT_NE(process, nullptr);
    ::TerminateProcess(process, 1);
    ::WaitForSingleObject(process, 20000);
    ::CloseHandle(process);
#else
    ::kill(static_cast<pid_t>(id), SIGKILL);
    int status = 0;
    ::waitpid(static_cast<pid_t>(id), &status, 0);
#endif
}

TEST(ChildProcesses, ReportTheirExitCode) {
    for (int code : {0, 1, 3, 42}) {
        ChildProcess child = start({"exit", std::to_string(code)});
        EXPECT_TRUE(child.isStarted());
        EXPECT_EQ(child.wait(), code);
        EXPECT_EQ(child.wait(0ms), code) << "the code stays known";
#ifndef _WIN32
        ASSERT_TRUE(child.usage());
        EXPECT_GT(child.usage()->peakMemoryKiB, 0u);
#endif
        // A finished child moved to another owner keeps its code and what it used.
        ChildProcess moved = std::move(child);
        EXPECT_EQ(moved.wait(0ms), code);
#ifndef _WIN32
        ASSERT_TRUE(moved.usage());
        EXPECT_GT(moved.usage()->peakMemoryKiB, 0u);
#endif
    }
}

// The child runs until the test creates the file it waits for, so that it is still running when
// the limited wait returns however long starting it took.
TEST(ChildProcesses, WaitWithALimitReturnsNothingWhileTheChildRuns) {
    testing_support::TempDir temp;
    ChildProcess child = start({"await", platform::utf8FromPath(temp / "go")});
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(child.wait(100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 100ms) << "the wait sleeps for its limit";
    EXPECT_TRUE(platform::processIsRunning(child.id()));
    testing_support::writeFile(temp / "go", "");
    EXPECT_EQ(child.wait(30s), 0);
}

TEST(ChildProcesses, TerminateEndsTheChildAtOnce) {
    ChildProcess child = start({"sleep", "600000"});
    child.terminate(1223);
    const std::optional<int> code = child.wait(10s);
    ASSERT_TRUE(code);
#ifdef _WIN32
    EXPECT_EQ(*code, 1223);
#else
    EXPECT_EQ(*code, 128 + 9);
#endif
}

TEST(ChildProcesses, OwnerGoingAwayEndsARunningChild) {
    std::uint32_t id = 0;
    {
        ChildProcess child = start({"sleep", "600000"});
        id = child.id();
    }
    EXPECT_FALSE(platform::processIsRunning(id));
}

TEST(ChildProcesses, AnAbandonedChildIsNeitherEndedNorWaitedFor) {
    std::uint32_t id = 0;
    {
        ChildProcess child = start({"sleep", "600000"});
        id = child.id();
        child.abandon();
        EXPECT_FALSE(child.isStarted());
        EXPECT_FALSE(child.wait(0ms));
    }
    EXPECT_TRUE(platform::processIsRunning(id)) << "the owner going away left the abandoned child alone";
    endById(id);
}

// What the add-on's cancel relies on, seen from a process other than the one that ended the
// child: the cancel code on Windows, the kill signal on POSIX.
TEST(ChildProcesses, AnotherProcessSeesHowATerminatedChildEnded) {
    testing_support::TempDir temp;
    ChildProcess child = start({"sleep", "600000"});
    platform::ChildOptions watched;
    watched.standardOutput = temp / "observer.txt";
    ChildProcess observer = start({"observe", std::to_string(child.id())}, watched);
    const std::string first = firstLine(temp / "observer.txt");
    if (first.starts_with("cannot watch"))
        GTEST_SKIP() << "this system lets no other process watch the child: " << first;
    ASSERT_EQ(first, "watching\n");
    child.terminate(1223);
    EXPECT_TRUE(child.wait(30s));
    ASSERT_EQ(observer.wait(30s), 0);
#ifdef _WIN32
    EXPECT_EQ(testing_support::readFile(temp / "observer.txt"), "watching\nexit 1223\n");
#else
    EXPECT_EQ(testing_support::readFile(temp / "observer.txt"), "watching\nsignal 9\n");
#endif
}

#ifdef __linux__
// A child whose end its owner cannot collect, as one stuck in the kernel: the owner going away
// ends it, waits a bounded time and leaves it to be collected later.
TEST(ChildProcesses, AnOwnerGoingAwayDoesNotWaitForeverForAChildItCannotCollect) {
    testing_support::TempDir temp;
    auto child = std::make_unique<ChildProcess>(start({"held", (temp / "held").string()}));
    const std::string held = firstLine(temp / "held");
    if (!held.starts_with("held "))
        GTEST_SKIP() << "this system lets no process trace the child: " << held;
    const pid_t holder = std::stoi(held.substr(5));
    const pid_t id = static_cast<pid_t>(child->id());
    std::future<void> ownerGone = std::async(std::launch::async, [&] { child.reset(); });
    const bool returned = ownerGone.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the owner still waits for a child it cannot collect";
    // The holder lets go of the child's end, which reaches this process, its parent.
    ::kill(holder, SIGKILL);
    ownerGone.wait();
    int status = 0;
    pid_t collected = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         collected == 0 && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms))
        collected = ::waitpid(id, &status, WNOHANG);
    if (returned) {
        EXPECT_EQ(collected, id) << "left for its parent to collect";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "ended before it was left";
    }
}
#endif

TEST(ChildProcesses, OutputGoesWhereTheOptionsSay) {
    testing_support::TempDir temp;
    platform::ChildOptions options;
    options.standardOutput = temp / "out.txt";
    options.standardError = temp / "err.txt";
    EXPECT_EQ(start({"print", "Zürich \"quoted\" \\ text"}, options).wait(), 0);
    EXPECT_EQ(testing_support::readFile(temp / "out.txt"), "Zürich \"quoted\" \\ text");
    EXPECT_EQ(start({"stderr", "to the error stream"}, options).wait(), 0);
    EXPECT_EQ(testing_support::readFile(temp / "err.txt"), "to the error stream");
}

#ifdef _WIN32
// A child started with its output in files inherits those handles and no other: a file the parent
// holds open through an inheritable handle can be deleted once the parent closes it, even while
// the child runs.
TEST(ChildProcesses, AChildWithRedirectedOutputInheritsNoOtherHandle) {
    testing_support::TempDir temp;
    testing_support::writeFile(temp / "held.txt", "held");
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE held = ::CreateFileW((temp / "held.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    platform::ChildOptions options;
    options.standardOutput = temp / "out.txt";
    ChildProcess child = start({"sleep", "60000"}, options);
    ::CloseHandle(held);
    EXPECT_TRUE(::DeleteFileW((temp / "held.txt").c_str())) << "Windows " << ::GetLastError();
    child.terminate(1);
    EXPECT_EQ(child.wait(), 1);
}
#endif

// The arguments reach the child as they were given; on Windows they travel as one quoted command
// line that the child's runtime splits again.
TEST(ChildProcesses, AwkwardArgumentsArriveUnchanged) {
    testing_support::TempDir temp;
    platform::ChildOptions options;
    options.standardOutput = temp / "out.txt";
    for (const std::string argument : {"", "C:\\out\\", "a\\\\\"b", "\\\\server\\share", "say \"hi\"", "\\",
                                       "tab\there", "Zürich 🏗"}) {
        SCOPED_TRACE(argument);
        EXPECT_EQ(start({"print", argument}, options).wait(), 0);
        EXPECT_EQ(testing_support::readFile(temp / "out.txt"), argument);
    }
}

TEST(ChildProcesses, EnvironmentChangesReachOnlyTheChild) {
    testing_support::TempDir temp;
    platform::ChildOptions options;
    options.standardOutput = temp / "out.txt";
    options.environment = {{"SELVOX_TEST_SET", "value ü"}, {"PATH", std::nullopt}};
    EXPECT_EQ(start({"env", "SELVOX_TEST_SET"}, options).wait(), 0);
    EXPECT_EQ(testing_support::readFile(temp / "out.txt"), "value ü");
    EXPECT_EQ(start({"env", "PATH"}, options).wait(), 0);
    EXPECT_EQ(testing_support::readFile(temp / "out.txt"), "<unset>");
    EXPECT_FALSE(platform::environmentVariable("SELVOX_TEST_SET"));
}

TEST(ChildProcesses, AProgramThatDoesNotExistFailsToStart) {
    testing_support::TempDir temp;
    const platform::SystemResult<ChildProcess> started = ChildProcess::start(temp / "missing-program", {});
    EXPECT_EQ(started.error, kExpected.notFound);
    EXPECT_FALSE(started.value.isStarted());
}

TEST(ModuleFilePath, NamesTheFileOfTheRunningProgram) {
    static const int inThisProgram = 0;
    const std::filesystem::path path = platform::moduleFilePath(&inThisProgram);
    EXPECT_TRUE(path.is_absolute()) << path;
    EXPECT_TRUE(std::filesystem::equivalent(path, TEST_PROGRAM)) << path;
}

} // namespace
