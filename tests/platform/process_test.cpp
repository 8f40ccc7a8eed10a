#include "platform/process.h"

#include "expected_errors.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using platform::ChildProcess;
using platform_test::kExpected;

ChildProcess start(const std::vector<std::string>& arguments, const platform::ChildOptions& options = {}) {
    platform::SystemResult<ChildProcess> started = ChildProcess::start(CHILD_PROGRAM, arguments, options);
    EXPECT_EQ(started.error, 0);
    return std::move(started.value);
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
    }
}

TEST(ChildProcesses, WaitWithALimitReturnsNothingWhileTheChildRuns) {
    ChildProcess child = start({"sleep", "400"});
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(child.wait(100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 100ms) << "the wait sleeps for its limit";
    EXPECT_TRUE(platform::processIsRunning(child.id()));
    EXPECT_EQ(child.wait(10s), 0);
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
