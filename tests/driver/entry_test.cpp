// The bridge program's command line, run as a separate process.
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::EnvironmentChanges;
using testing_support::ProcessResult;
using testing_support::readFile;
using testing_support::SleepingChild;
using testing_support::TempDir;
using testing_support::writeFile;

const std::string kUsage =
    "Selvox Archicad Bridge\n"
    "--output NEW_DIRECTORY [--scope selected|visible] [--pid PID] [--previous FILE.svxbridge] "
    "[--session-dir DIRECTORY] [--format auto|gspc|e57]\n";
const std::string kUseOutput = "Use --output with an absolute NEW directory and --scope selected|visible";
const std::string kNoWindow = "Open Selvox and enable its local MCP connection first";

ProcessResult bridge(const std::vector<std::string>& arguments, EnvironmentChanges environment = {}) {
    if (!environment.contains("LOCALAPPDATA"))
        environment["LOCALAPPDATA"] = "/nonexistent-local-app-data";
    return testing_support::runProcess(BRIDGE_PROGRAM, arguments, environment);
}

void expectFailure(const ProcessResult& result, const std::string& message) {
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, message + "\n");
    EXPECT_EQ(result.out, "");
}

TEST(BridgeCommandLine, HelpPrintsTheUsageAndCreatesNothing) {
    TempDir dir;
    const std::string output = (dir / "rev").string();
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"}, {"--output", output, "--help"},
          {"--format", "bad", "--help"}, {"--output", output, "--help", "--unknown"}}) {
        SCOPED_TRACE(arguments.size());
        const ProcessResult result = bridge(arguments);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, kUsage);
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(fs::exists(output));
    }
}

TEST(BridgeCommandLine, BadOptionsFailBeforeAnythingIsCreated) {
    TempDir dir;
    const std::string output = (dir / "parent" / "rev").string();
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--output", "--help"}, kUseOutput},
        {{"--output", output, "--scope"}, "Missing option value"},
        {{"--normalize-e57", "a.xyz", "1"}, "Unknown bridge option"},
        {{"--output", output, "--colour", "red"}, "Unknown bridge option"},
        {{"--output", output, "--format", "GSPC"}, "Invalid transfer format"},
        {{"--output", output, "--pid", "abc"}, "invalid stoul argument"},
        {{"--output", output, "--pid", "4294967296"}, "stoul argument out of range"},
        {{"--output", output, "--pid", "99999999999999999999999"}, "stoul argument out of range"},
        {{"--output", output, "--pid", "-4294967296"}, "stoul argument out of range"},
        {{"--output", output, "--pid", " -"}, "invalid stoul argument"},
        {{"--output", "relative/rev"}, kUseOutput},
        {{"--scope", "visible"}, kUseOutput},
        {{"--output", output, "--scope", "Visible"}, kUseOutput},
        {{"--output", output, "--scope", "all"}, kUseOutput},
        {{"--pid", "12", "--output", output, "--format", "e57", "--scope", "everything"}, kUseOutput},
        {{"--format", "pdf", "--output", "relative"}, "Invalid transfer format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message + " " + c.arguments.back());
        expectFailure(bridge(c.arguments), c.message);
        EXPECT_FALSE(fs::exists(dir / "parent"));
        EXPECT_FALSE(fs::exists("relative"));
    }
}

TEST(BridgeCommandLine, WithoutLocalAppDataEveryTransferRunFails) {
    TempDir dir;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"},
          {"--output", (dir / "rev").string(), "--session-dir", dir.path().string()}}) {
        for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
            expectFailure(bridge(arguments, {{"LOCALAPPDATA", value}}), "LOCALAPPDATA is unavailable");
            EXPECT_FALSE(fs::exists(dir / "rev"));
        }
    }
}

TEST(BridgeCommandLine, AnExistingOutputDirectoryIsRefusedAndLeftAlone) {
    TempDir dir;
    fs::create_directory(dir / "rev");
    expectFailure(bridge({"--output", (dir / "rev").string()}),
                  "Output directory already exists; choose a new revision directory");
    EXPECT_TRUE(fs::is_empty(dir / "rev"));
}

TEST(BridgeCommandLine, DirectoryCreationFailuresNameTheOperation) {
    TempDir dir;
    writeFile(dir / "file", "");
    const std::string longName(300, 'a');
    struct Case {
        fs::path output;
        std::string error;
    };
    for (const Case& c : {Case{dir / "file" / "rev", "create_directories: Not a directory [" + (dir / "file").string() + "]"},
                          Case{dir / longName, "create_directory: File name too long [" + (dir / longName).string() + "]"}}) {
        SCOPED_TRACE(c.error);
        const ProcessResult result = bridge({"--output", c.output.string()});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
        std::error_code ignored;
        EXPECT_FALSE(fs::exists(c.output / "error.txt", ignored));
    }
}

TEST(BridgeCommandLine, FailuresAfterTheOutputExistsGoToErrorTxt) {
    TempDir dir;
    fs::create_directory(dir / "sessions");
    const fs::path output = dir / "a" / "b" / "rev";
    const ProcessResult result =
        bridge({"--scope", "visible", "--output", output.string(), "--session-dir", (dir / "sessions").string(),
                "--scope", "selected", "--pid", "0"});
    expectFailure(result, kNoWindow);
    EXPECT_TRUE(fs::is_directory(output)) << "missing parents are created";
    EXPECT_EQ(readFile(output / "error.txt"), kNoWindow);
    EXPECT_EQ(std::distance(fs::directory_iterator(output), fs::directory_iterator()), 1);
}

TEST(BridgeCommandLine, SeveralWindowsNeedAPid) {
    TempDir dir;
    fs::create_directory(dir / "sessions");
    SleepingChild first;
    SleepingChild second;
    for (unsigned pid : {first.pid(), second.pid()})
        writeFile(dir / "sessions" / (std::to_string(pid) + ".json"),
                  nlohmann::json{{"pid", pid}, {"pipe", "\\\\.\\pipe\\selvox-mcp-" + std::to_string(pid) + "-1"}}.dump());
    const ProcessResult result =
        bridge({"--output", (dir / "rev").string(), "--session-dir", (dir / "sessions").string()});
    expectFailure(result, "More than one Selvox window: specify --pid or leave only the intended window open");
    EXPECT_EQ(readFile(dir / "rev" / "error.txt"),
              "More than one Selvox window: specify --pid or leave only the intended window open");
}

TEST(BridgeNormalization, TheScaleMustBeANumberAndNothingElse) {
    struct Case {
        std::string scale;
        std::string message; // empty: the scale is accepted
    };
    const std::vector<Case> cases = {
        {" 0.001", ""},
        {"0.001 ", "Invalid normalization scale"},
        {"1abc", "Invalid normalization scale"},
        {"metre", "invalid stod argument"},
        {"", "invalid stod argument"},
        {"1e999", "stod argument out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.scale + "'");
        TempDir dir;
        const fs::path target = dir / "out" / "cloud.e57";
        fs::create_directory(dir / "out");
        writeFile(dir / "in.xyz", "1 2 3\n");
        const ProcessResult result = bridge({"--normalize-e57", (dir / "in.xyz").string(), c.scale, target.string()},
                                            {{"LOCALAPPDATA", std::nullopt}});
        EXPECT_EQ(result.exitCode, 1);
        const std::string written = readFile(dir / "out" / "error.txt");
        EXPECT_EQ(result.err, written + "\n");
        if (c.message.empty()) {
            for (const char* refusal : {"Invalid normalization scale", "invalid stod argument", "stod argument out of range"})
                EXPECT_NE(written, refusal);
        } else
            EXPECT_EQ(written, c.message);
    }
}

} // namespace
