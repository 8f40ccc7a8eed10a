/*
 * Checks process liveness, the text of thrown system errors, SHA-256 digests and random bytes.
 * Liveness is tested on this process, on a sleeping child from test_support, on that child once it
 * has been killed (before and after reaping) and on ids that cannot name one process. Digests are
 * compared as hex from hexText against the standard vectors for "abc" and for empty input.
 */
#include "platform/system.h"
#include "platform/text.h"

#include "expected_errors.h"
#include "test_support.h"

#include <climits>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace {

using testing_support::SleepingChild;

TEST(ProcessLiveness, RunningProcessesAreRunning) {
    EXPECT_TRUE(platform::processIsRunning(platform::currentProcessId()));
    SleepingChild child;
    EXPECT_TRUE(platform::processIsRunning(child.pid()));
}

TEST(ProcessLiveness, ExitedProcessesAreNotRunningWhetherReapedOrNot) {
    SleepingChild child;
    child.killWithoutReaping();
    EXPECT_FALSE(platform::processIsRunning(child.pid())) << "a zombie has exited";
    child.reap();
    EXPECT_FALSE(platform::processIsRunning(child.pid()));
}

TEST(ProcessLiveness, IdsThatNameNoSingleProcessAreNeverRunning) {
    // Cast to a POSIX pid_t, each id becomes 0 or negative, values that kill treats as process
    // groups, not one process.
    for (std::uint32_t pid : {0u, static_cast<std::uint32_t>(INT_MAX) + 1u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(platform::processIsRunning(pid));
    }
}

TEST(SystemErrors, CarryTheSystemsCode) {
    try {
        platform::throwSystemError("Cannot connect to Selvox", 2);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        // The message is the caller's text, then the system's word for an error and the code in
        // parentheses.
        EXPECT_EQ(error.what(), "Cannot connect to Selvox (" + std::string(platform_test::kExpected.systemErrorWord) + " 2)");
    }
}

std::string hex(const platform::Sha256Digest& digest) { return platform::hexText(std::as_bytes(std::span(digest))); }

TEST(Sha256, MatchesTheStandardTestVectors) {
    const std::string abc = "abc";
    EXPECT_EQ(hex(platform::sha256(std::as_bytes(std::span(abc)))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(platform::sha256({})),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(RandomBytes, TwoDrawsDiffer) {
    std::array<std::byte, 32> first{};
    std::array<std::byte, 32> second{};
    platform::randomBytes(first);
    platform::randomBytes(second);
    // Two equal 32-byte draws would mean the generator repeats itself.
    EXPECT_NE(first, second);
}

} // namespace
