// The demo empties its work folder before a run, so it must never take a folder that is not its own.
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using testing_support::runProcess;

TEST(BridgeDemo, RefusesAFolderItDidNotMake) {
    testing_support::TempDir temp;
    testing_support::writeFile(temp / "thesis.tex", "years of work");
    const testing_support::ProcessResult result = runProcess(DEMO_PROGRAM, {temp.path().string(), "2000"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("refusing to empty " + temp.path().string()), std::string::npos) << result.err;
    EXPECT_EQ(testing_support::readFile(temp / "thesis.tex"), "years of work");
}

TEST(BridgeDemo, RunsInANewFolderAndAgainInItsOwn) {
    testing_support::TempDir temp;
    const fs::path work = temp / "demo";
    for (int run = 0; run < 2; ++run) {
        const testing_support::ProcessResult result = runProcess(DEMO_PROGRAM, {work.string(), "2000"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find("Reused 1/2"), std::string::npos) << result.out;
        EXPECT_TRUE(fs::exists(work / "packages" / "revision-2" / "bridge.svxbridge"));
    }
}

} // namespace
