// The bridge program's command line, run as a separate process.
#include "fixtures.h"
#include "test_support.h"

#include "sources/sources.h"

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

// The exact text --help prints on stdout, with one usage line for transfer runs and one for
// --import-files runs.
const std::string kUsage =
    "Selvox Archicad Bridge\n"
    "--output NEW_DIRECTORY [--scope selected|visible] [--pid PID] [--previous FILE.svxbridge] "
    "[--session-dir DIRECTORY] [--format auto|gspc|e57] [--max-points N]\n"
    "--import-files --output NEW_DIRECTORY [--unit-scale METRES_PER_UNIT] [--max-points N | --spacing METRES] "
    "[--max-memory-mb MIB] [--] FILE...\n";
const std::string kUseOutput = "Use --output with an absolute NEW directory and --scope selected|visible";
const std::string kNoWindow = "Open Selvox and enable its local MCP connection first";

// Unless a test says otherwise, LOCALAPPDATA points at a directory that does not exist, so no run
// reads or writes the real one. A test passes std::nullopt to remove the variable altogether.
ProcessResult bridge(const std::vector<std::string>& arguments, EnvironmentChanges environment = {}) {
    if (!environment.contains("LOCALAPPDATA"))
        environment["LOCALAPPDATA"] = "/nonexistent-local-app-data";
    return testing_support::runProcess(BRIDGE_PROGRAM, arguments, environment);
}

// Failures print only to stderr, one line ending in a newline, and nothing to stdout.
void expectFailure(const ProcessResult& result, const std::string& message) {
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, message + "\n");
    EXPECT_EQ(result.out, "");
}

TEST(BridgeCommandLine, HelpPrintsTheUsageAndCreatesNothing) {
    TempDir dir;
    const std::string output = (dir / "rev").string();
    // --help wins wherever it stands, even after an invalid format, after an unknown option, or in
    // file mode. Compare "--output --help" in the next test, where --help is taken as the output's
    // value.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"}, {"--output", output, "--help"},
          {"--format", "bad", "--help"}, {"--output", output, "--help", "--unknown"},
          {"--import-files", "--help"}, {"--import-files", "--output", output, "--help"},
          {"--import-files", "points.xyz", "--help", "--unknown"}}) {
        // Several cases share their first argument, so the argument count is added to the trace to
        // tell them apart.
        SCOPED_TRACE(arguments.front() + " " + std::to_string(arguments.size()));
        const ProcessResult result = bridge(arguments);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, kUsage);
        EXPECT_EQ(result.err, "");
        // Nothing is created even when the run was also given an output path.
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
    // The format is checked before the output path: "pdf" with a relative output reports the
    // format. The pid messages carry std::stoul's exception text; values beyond 32 bits, including
    // a negative one, are refused as out of range. "Visible" fails, so the scope's case matters.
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
        // A parent that does not yet exist must stay absent, since a bad option fails before any
        // directory is made.
        EXPECT_FALSE(fs::exists(dir / "parent"));
        // A relative output would resolve against the test's working directory, so it is checked
        // there.
        EXPECT_FALSE(fs::exists("relative"));
    }
}

TEST(BridgeCommandLine, WithoutLocalAppDataEveryTransferRunFails) {
    TempDir dir;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"},
          {"--output", (dir / "rev").string(), "--session-dir", dir.path().string()}}) {
        // An unset LOCALAPPDATA and an empty one fail alike, and even --help fails, so this check
        // comes before the help.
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
    // The refusal writes nothing into the existing directory, not even error.txt.
    EXPECT_TRUE(fs::is_empty(dir / "rev"));
}

#ifndef _WIN32
// The messages are the C library's own words for POSIX errors.
TEST(BridgeCommandLine, DirectoryCreationFailuresNameTheOperation) {
    TempDir dir;
    writeFile(dir / "file", "");
    // A single 300-character name is longer than a file name may be on common POSIX file systems,
    // so creating it fails.
    const std::string longName(300, 'a');
    struct Case {
        fs::path output;
        std::string error;
    };
    // A regular file used as a parent makes create_directories fail. Each message names the
    // failing operation and the path in brackets, and it is looked for as a substring of stderr.
    for (const Case& c : {Case{dir / "file" / "rev", "create_directories: Not a directory [" + (dir / "file").string() + "]"},
                          Case{dir / longName, "create_directory: File name too long [" + (dir / longName).string() + "]"}}) {
        SCOPED_TRACE(c.error);
        const ProcessResult result = bridge({"--output", c.output.string()});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
        // The error_code overload of exists is used because asking about a path under a file, or
        // under a name too long, may itself fail, and the throwing overload would end the test.
        std::error_code ignored;
        EXPECT_FALSE(fs::exists(c.output / "error.txt", ignored));
    }
}
#endif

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
    // The revision directory holds exactly one entry, error.txt.
    EXPECT_EQ(std::distance(fs::directory_iterator(output), fs::directory_iterator()), 1);
}

TEST(BridgeCommandLine, SeveralWindowsNeedAPid) {
    TempDir dir;
    fs::create_directory(dir / "sessions");
    // Two sleeping child processes provide two live pids, one session file for each.
    SleepingChild first;
    SleepingChild second;
    for (unsigned pid : {first.pid(), second.pid()})
        writeFile(dir / "sessions" / (std::to_string(pid) + ".json"),
                  nlohmann::json{{"pid", pid}, {"pipe", "\\\\.\\pipe\\selvox-mcp-" + std::to_string(pid) + "-1"}}.dump());
    const ProcessResult result =
        bridge({"--output", (dir / "rev").string(), "--session-dir", (dir / "sessions").string()});
    // Without --pid the two sessions are ambiguous, and the message goes to stderr and to the new
    // revision's error.txt alike.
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
        // LOCALAPPDATA is removed, which shows that normalization runs without it, unlike transfer
        // runs.
        const ProcessResult result = bridge({"--normalize-e57", (dir / "in.xyz").string(), c.scale, target.string()},
                                            {{"LOCALAPPDATA", std::nullopt}});
        if (c.message.empty()) {
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_TRUE(fs::exists(target));
            EXPECT_FALSE(fs::exists(dir / "out" / "error.txt"));
            continue;
        }
        EXPECT_EQ(result.exitCode, 1);
        const std::string written = readFile(dir / "out" / "error.txt");
        // stderr carries exactly what error.txt holds, plus a newline.
        EXPECT_EQ(result.err, written + "\n");
        EXPECT_EQ(written, c.message);
        // A refused scale leaves no partial target behind.
        EXPECT_FALSE(fs::exists(target));
    }
}

// The writing side failing while the source is read ahead of it: a full disk (a file-size limit
// whose signal is ignored) ends the run with the write error instead of leaving the reader waiting.
#ifndef _WIN32
// A full disk is made with a shell's file-size limit.
TEST(BridgeNormalization, AFullDiskEndsTheRunWithTheWriteError) {
    TempDir dir;
    std::string text;
    // 300,000 lines make an E57 file well beyond the 1 MiB limit set below.
    for (int i = 0; i < 300000; ++i)
        text += std::to_string(i) + " " + std::to_string(i % 101) + " 7 1 2 3\n";
    writeFile(dir / "in.xyz", text);
    fs::create_directory(dir / "out");
    const fs::path target = dir / "out" / "cloud.e57";
    const ProcessResult result = testing_support::runProcess(
        "/bin/bash",
        {"-c", "trap '' XFSZ; ulimit -f 1024; exec \"$0\" \"$@\"", BRIDGE_PROGRAM, "--normalize-e57",
         (dir / "in.xyz").string(), "1", target.string()},
        {{"LOCALAPPDATA", std::nullopt}});
    EXPECT_EQ(result.exitCode, 1);
    const std::string written = readFile(dir / "out" / "error.txt");
    EXPECT_EQ(result.err, written + "\n");
    // rfind at position 0 tests whether the message starts with "write failed".
    EXPECT_EQ(written.rfind("write failed", 0), 0u) << written;
}
#endif

// Collects every point the reader delivers, in order; the progress it reports is not looked at.
std::vector<quelmar::Point> readPoints(const fs::path& path) {
    std::vector<quelmar::Point> points;
    quelmar::Progress progress;
    quelmar::readPointSource(path, [&](const quelmar::Point& p) { points.push_back(p); }, progress);
    return points;
}

std::string littleFloats(std::initializer_list<float> values) {
    std::string bytes;
    for (const float v : values)
        bytes.append(reinterpret_cast<const char*>(&v), 4);
    return bytes;
}

// The same three points in every format the build reads: (1.5, -2, 1234) red 10 20 30,
// (0, 0.25, -8) with the default colour, (-1000, 3, 7) white.
void writeSources(const TempDir& dir) {
    // Points 1 and 3 carry colours and point 2 has none; the line-by-line layout must match the
    // PLY and PCD files below.
    writeFile(dir / "src.xyz", "1.5 -2 1234 10 20 30\n0 0.25 -8\n-1000 3 7 255 255 255\n");
    writeFile(dir / "src.pcd", "VERSION .7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 3\nHEIGHT 1\n"
                               "POINTS 3\nDATA ascii\n1.5 -2 1234\n0 0.25 -8\n-1000 3 7\n");
    writeFile(dir / "src.ply",
              "ply\nformat binary_little_endian 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
              "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n" +
                  littleFloats({1.5f, -2, 1234}) + std::string("\x0A\x14\x1E", 3) + littleFloats({0, 0.25f, -8}) +
                  std::string("\x83\xB9\xD6", 3) + littleFloats({-1000, 3, 7}) + "\xFF\xFF\xFF");
}

TEST(BridgeNormalization, EverySourceFormatBecomesAnE57FileInMetres) {
    TempDir dir;
    writeSources(dir);
    // An E57 source: the text source written once at scale 1.
    ASSERT_EQ(bridge({"--normalize-e57", (dir / "src.xyz").string(), "1", (dir / "src.e57").string()}).exitCode, 0);
    const double x[] = {1.5, 0, -1000};
    const double y[] = {-2, 0.25, 3};
    const double z[] = {1234, -8, 7};
    // Colours are packed red in the low byte, then green, then blue, with alpha on top: 10, 20, 30
    // becomes 0xFF1E140A.
    const std::uint32_t colors[] = {0xFF1E140A, quelmar::kDefaultPointColor, 0xFFFFFFFF};
    for (const char* format : {"xyz", "pcd", "ply", "e57"}) {
        for (const char* scale : {"1", "0.001", "0.3048"}) {
            SCOPED_TRACE(std::string(format) + " at " + scale);
            const fs::path target = dir / "out" / (std::string(format) + "-" + scale + ".e57");
            fs::create_directories(target.parent_path());
            const ProcessResult result =
                bridge({"--normalize-e57", (dir / ("src." + std::string(format))).string(), scale, target.string()},
                       {{"LOCALAPPDATA", std::nullopt}});
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, "");
            EXPECT_FALSE(fs::exists(target.parent_path() / "error.txt"));
            const std::vector<quelmar::Point> points = readPoints(target);
            ASSERT_EQ(points.size(), 3u);
            const double metres = std::stod(scale);
            // The PCD file declares only x, y and z, so each of its points is expected to carry
            // the default colour.
            const bool hasColor = std::string(format) != "pcd";
            for (std::size_t i = 0; i < 3; ++i) {
                // The comparison is exact, so each coordinate must be the product scale * source
                // value in double; at 0.001, z 1234 must read back as 0.001 * 1234.
                EXPECT_EQ(points[i].x, metres * x[i]);
                EXPECT_EQ(points[i].y, metres * y[i]);
                EXPECT_EQ(points[i].z, metres * z[i]);
                EXPECT_EQ(points[i].color, hasColor ? colors[i] : quelmar::kDefaultPointColor);
            }
        }
    }
}

// LAS and LAZ files written by other software: every point comes out in metres, the colour kept.
TEST(BridgeNormalization, LasAndLazSourcesBecomeE57FilesInMetres) {
    const fs::path generated = fs::path(FIXTURES_DIR) / "las" / "generated";
    SKIP_OR_FAIL_WITHOUT_FIXTURES(generated);
    TempDir dir;
    for (const char* name : {"fmt3.las", "fmt3.laz", "fmt7.laz"}) {
        const std::vector<quelmar::Point> source = readPoints(generated / name);
        // A fixture that read as empty would make the loop below check nothing.
        ASSERT_FALSE(source.empty()) << name;
        for (const char* scale : {"1", "0.001", "0.3048"}) {
            SCOPED_TRACE(std::string(name) + " at " + scale);
            const fs::path target = dir / (std::string(name) + "-" + scale + ".e57");
            // No LOCALAPPDATA override is passed here, so the helper's nonexistent default is
            // used.
            const ProcessResult result = bridge({"--normalize-e57", (generated / name).string(), scale, target.string()});
            EXPECT_EQ(result.exitCode, 0) << result.err;
            const std::vector<quelmar::Point> points = readPoints(target);
            ASSERT_EQ(points.size(), source.size());
            const double metres = std::stod(scale);
            for (std::size_t i = 0; i < points.size(); ++i) {
                ASSERT_EQ(points[i].x, metres * source[i].x) << i;
                ASSERT_EQ(points[i].y, metres * source[i].y) << i;
                ASSERT_EQ(points[i].z, metres * source[i].z) << i;
                ASSERT_EQ(points[i].color, source[i].color) << i;
            }
        }
    }
}

TEST(BridgeNormalization, FailuresReportBesideTheTarget) {
    TempDir dir;
    writeSources(dir);
    writeFile(dir / "empty.xyz", "");
    writeFile(dir / "broken.e57", "not an e57 file");
    fs::create_directory(dir / "out");
    writeFile(dir / "out" / "taken.e57", "keep");
    struct Case {
        std::string source;
        std::string scale;
        std::string target;
        std::string message; // a prefix where it ends with " | "
        bool targetLeft;     // whether the target exists afterwards
    };
    // Scales 0, -1 and 1000.5 are refused with the same message as a target that already exists.
    // An empty cloud, an unreadable PLY and a bad E57 header are refused with the target left in
    // place.
    const std::vector<Case> cases = {
        {"src.xyz", "0", "a.e57", "Invalid normalization scale or existing output", false},
        {"src.xyz", "1000.5", "a.e57", "Invalid normalization scale or existing output", false},
        {"src.xyz", "-1", "a.e57", "Invalid normalization scale or existing output", false},
        {"src.xyz", "1", "taken.e57", "Invalid normalization scale or existing output", true},
        {"empty.xyz", "1", "b.e57", "Cannot normalize an empty cloud", true},
        {"missing.ply", "1", "c.e57", "Invalid PLY signature", true},
        {"broken.e57", "1", "d.e57", "E57: bad file header | ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " " + c.scale + " " + c.target);
        // Every case writes into the same out directory, so the previous case's error.txt is
        // removed first.
        fs::remove(dir / "out" / "error.txt");
        const fs::path target = dir / "out" / c.target;
        const ProcessResult result = bridge({"--normalize-e57", (dir / c.source).string(), c.scale, target.string()},
                                            {{"LOCALAPPDATA", std::nullopt}});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        const std::string written = readFile(dir / "out" / "error.txt");
        EXPECT_EQ(result.err, written + "\n");
        // An E57 message is checked only up to " | ", because the rest is not fixed by this test.
        if (c.message.ends_with(" | "))
            EXPECT_TRUE(written.starts_with(c.message)) << written;
        else
            EXPECT_EQ(written, c.message);
        EXPECT_EQ(fs::exists(target), c.targetLeft);
    }
    // The refused run left the existing target's content untouched.
    EXPECT_EQ(readFile(dir / "out" / "taken.e57"), "keep");
}

} // namespace
