// The readers against files written by other tools (PDAL's test data, Open3D) and hand-made
// ones, each with an independently computed expected reading, compared through point-dump.
#include "fixtures.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Root of the PLY, PCD and text fixtures. Inputs lie under kPoints/<format>, and their expected
// readings lie under kPoints/expected with the same relative path.
const fs::path kPoints = fs::path(FIXTURES_DIR) / "points";

// Returns every regular file below folder at any depth. They are sorted so the inputs are checked,
// and traced, in the same order on every filesystem.
std::vector<fs::path> inputsUnder(const fs::path& folder) {
    std::vector<fs::path> inputs;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

std::string expectedReading(const fs::path& input) {
    // The expected dump of input is expected/<path relative to kPoints>.csv, so ply/a.ply maps to
    // expected/ply/a.ply.csv.
    const fs::path csv = kPoints / "expected" / (fs::relative(input, kPoints).string() + ".csv");
    if (fs::exists(csv))
        return testing_support::readFile(csv);
    // When the plain CSV is absent, a gzip-compressed .csv.gz next to it is decompressed to
    // standard output instead.
    const fs::path gz = csv.string() + ".gz";
    if (!fs::exists(gz))
        return "(no expected reading for " + input.string() + ")";
    const auto unzipped = testing_support::runProcess("/bin/gzip", {"-dc", gz.string()});
    if (unzipped.exitCode != 0)
        return "(cannot decompress " + gz.string() + ")";
    return unzipped.out;
}

// The first line where the two readings part, for a readable failure.
std::string firstDifference(const std::string& expected, const std::string& actual) {
    std::istringstream want(expected);
    std::istringstream got(actual);
    std::string wantLine;
    std::string gotLine;
    // Both texts are read line by line in step, numbered from 1. When one text runs out first, its
    // side of the message shows <end>.
    for (int line = 1;; ++line) {
        const bool moreWanted = static_cast<bool>(std::getline(want, wantLine));
        const bool moreGot = static_cast<bool>(std::getline(got, gotLine));
        if (!moreWanted && !moreGot)
            return "identical";
        if (!moreWanted || !moreGot || wantLine != gotLine)
            return "line " + std::to_string(line) + ": expected '" + (moreWanted ? wantLine : "<end>") + "', got '" +
                   (moreGot ? gotLine : "<end>") + "'";
    }
}

// Runs point-dump on every file under kPoints/format and checks both its exit code and its whole
// standard output against the expected reading.
void checkFolder(const std::string& format) {
    SKIP_OR_FAIL_WITHOUT_FIXTURES(kPoints / format);
    const std::vector<fs::path> inputs = inputsUnder(kPoints / format);
    // An empty folder would pass without checking anything, so at least one input is required.
    ASSERT_FALSE(inputs.empty());
    for (const fs::path& input : inputs) {
        SCOPED_TRACE(fs::relative(input, kPoints).string());
        const std::string expected = expectedReading(input);
        const auto dump = testing_support::runProcess(POINT_DUMP, {input.string()});
        // A failing reading has an error line after the total line, so that line is searched for
        // behind a newline. Such a dump must exit with 1, and every other dump with 0.
        const bool fails = expected.find("\nerror,") != std::string::npos;
        EXPECT_EQ(dump.exitCode, fails ? 1 : 0) << dump.err;
        // EXPECT_TRUE on == is used instead of EXPECT_EQ. This keeps the failure message to the
        // first differing line rather than both complete dumps.
        EXPECT_TRUE(dump.out == expected) << firstDifference(expected, dump.out);
    }
}

TEST(Fixtures, PlyFilesReadAsExpected) {
    checkFolder("ply");
}

TEST(Fixtures, PcdFilesReadAsExpected) {
    checkFolder("pcd");
}

TEST(Fixtures, TextFilesReadAsExpected) {
    checkFolder("text");
}

// E57 fixtures. Inputs lie under generated and pdal, and each has one expected CSV under expected,
// named by the input's stem.
const fs::path kE57 = fs::path(FIXTURES_DIR) / "e57";

std::vector<std::string> linesOf(const std::string& text) {
    return testing_support::splitText(text, '\n');
}

std::vector<std::string> fieldsOf(const std::string& line) {
    return testing_support::splitText(line, ',');
}

// Coordinates and time are compared as doubles (-0 equals 0); a library error only by its "E57: "
// prefix, since its code and context texts are worded by our own library.
bool sameReadingLine(const std::string& expected, const std::string& actual) {
    // Identical lines match at once; this also covers the total line and the column-header line.
    if (expected == actual)
        return true;
    // For a library error only the "E57: " prefix must agree; the rest of the message may differ.
    if (expected.starts_with("error,E57: "))
        return actual.starts_with("error,E57: ");
    const std::vector<std::string> want = fieldsOf(expected);
    const std::vector<std::string> got = fieldsOf(actual);
    // A point line has 11 fields: x, y, z, red, green, blue, alpha, intensity, classification,
    // return_number and time. Any other line that differed above is a mismatch.
    if (want.size() != 11 || got.size() != 11)
        return false;
    for (std::size_t i = 0; i < 11; ++i) {
        // Fields 0 to 2 and 10 are x, y, z and time. They are parsed as doubles, so "-0" equals
        // "0" and "1e+20" equals "1e20". The other fields must match as text.
        const bool real = i < 3 || i == 10;
        if (real ? std::stod(want[i]) != std::stod(got[i]) : want[i] != got[i])
            return false;
    }
    return true;
}

TEST(Fixtures, E57FilesReadAsExpected) {
    SKIP_OR_FAIL_WITHOUT_FIXTURES(kE57 / "expected");
    // Inputs are every file under generated plus only the .e57 files under pdal. The expected CSV
    // is found by stem, so a stem must not repeat across the two folders.
    std::vector<fs::path> inputs = inputsUnder(kE57 / "generated");
    for (const fs::path& input : inputsUnder(kE57 / "pdal"))
        if (input.extension() == ".e57")
            inputs.push_back(input);
    // At least 37 inputs are required, so a fixture folder that has lost files fails instead of
    // passing on fewer.
    ASSERT_GE(inputs.size(), 37u);
    for (const fs::path& input : inputs) {
        SCOPED_TRACE(input.filename().string());
        const std::vector<std::string> expected =
            linesOf(testing_support::readFile(kE57 / "expected" / (input.stem().string() + ".csv")));
        const auto dump = testing_support::runProcess(POINT_DUMP, {input.string()});
        const std::vector<std::string> actual = linesOf(dump.out);
        // The reading of a failing file ends with an error line, and point-dump must then exit
        // with 1.
        const bool fails = !expected.empty() && expected.back().starts_with("error,");
        EXPECT_EQ(dump.exitCode, fails ? 1 : 0) << dump.err;
        // The line counts must agree before the lines are compared pairwise. On a mismatch, the
        // last actual line is shown, which is often the error.
        ASSERT_EQ(actual.size(), expected.size()) << (actual.empty() ? "" : actual.back());
        for (std::size_t i = 0; i < expected.size(); ++i)
            ASSERT_TRUE(sameReadingLine(expected[i], actual[i]))
                << "line " << i + 1 << ": expected '" << expected[i] << "', got '" << actual[i] << "'";
    }
}

TEST(Fixtures, E57ChecksumErrorNamesThePage) {
    // This fixture is a file with a corrupted data page.
    const fs::path input = kE57 / "generated" / "bad_checksum_data.e57";
    SKIP_OR_FAIL_WITHOUT_FIXTURES(kE57 / "generated");
    const auto dump = testing_support::runProcess(POINT_DUMP, {input.string()});
    // The file must fail with the library's checksum message, and the context of that message must
    // end by naming page 35.
    EXPECT_NE(dump.out.find("\nerror,E57: checksum mismatch, file is corrupted | fileName="), std::string::npos);
    EXPECT_NE(dump.out.find(" page=35\n"), std::string::npos);
}

TEST(PointDump, PrintsUsageWithoutAFile) {
    // Without a file argument, point-dump exits with 2 and prints its usage to standard error.
    const auto dump = testing_support::runProcess(POINT_DUMP, {});
    EXPECT_EQ(dump.exitCode, 2);
    EXPECT_NE(dump.err.find("usage: point-dump FILE"), std::string::npos);
}

TEST(PointDump, PrintsPointsThenTheError) {
    testing_support::TempDir dir;
    // The PTS file declares one point but holds two. The first point line has seven columns (x, y,
    // z, intensity, red, green, blue); the second has only x, y and z.
    testing_support::writeFile(dir / "c.pts", "1\n0.1 -0 1e20 2047 1 2 3\n4 5 6\n");
    const auto dump = testing_support::runProcess(POINT_DUMP, {(dir / "c.pts").string()});
    // Points are printed as they are read, and the count error follows them. x keeps round-trip
    // digits, -0 keeps its sign, 2047 is printed as intensity 4095, and the colourless second
    // point prints 131,185,214.
    EXPECT_EQ(dump.exitCode, 1);
    EXPECT_EQ(dump.out, "total,1\n"
                        "x,y,z,red,green,blue,alpha,intensity,classification,return_number,time\n"
                        "0.10000000000000001,-0,1e+20,1,2,3,255,4095,0,0,0\n"
                        "4,5,6,131,185,214,255,0,0,0,0\n"
                        "error,PTS point count does not match header\n");
}

} // namespace
