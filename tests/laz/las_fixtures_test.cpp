// Every LAS and LAZ file of the fixtures (PDAL's test data and files written with the LASzip
// library) read through the real point-dump process, compared with the reading the reference
// decoder gave; and the two noisy million-point files against their summaries.
#include "sources/sources.h"
#include "fixtures.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kLas = fs::path(FIXTURES_DIR) / "las";

std::vector<std::string> linesOf(const std::string& text) {
    return testing_support::splitText(text, '\n');
}

std::vector<std::string> fieldsOf(const std::string& line) {
    return testing_support::splitText(line, ',');
}

// Point lines agree when every field has the same text, or both parse to NaN (the sign of a NaN
// time is not part of the reading).
bool sameLine(const std::string& want, const std::string& got) {
    if (want == got)
        return true;
    const auto a = fieldsOf(want);
    const auto b = fieldsOf(got);
    if (a.size() != b.size() || a.size() != 11)
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && !(std::isnan(std::strtod(a[i].c_str(), nullptr)) && std::isnan(std::strtod(b[i].c_str(), nullptr))))
            return false;
    return true;
}

// "" when the dump is the expected reading; else where it departs.
std::string compare(const std::string& expected, const std::string& dump) {
    const auto want = linesOf(expected);
    const auto got = linesOf(dump);
    if (!want.empty() && want.back().rfind("error,LAS/LAZ: ", 0) == 0) {
        // The open fails: our wording differs from the reference's; nothing may be delivered.
        if (got.size() != 3 || got[0] != "total,0" || got[2].rfind("error,LAS/LAZ: ", 0) != 0)
            return "expected a failed open, got: " + dump.substr(0, 200);
        return "";
    }
    for (std::size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
        const std::string w = i < want.size() ? want[i] : "<end>";
        const std::string g = i < got.size() ? got[i] : "<end>";
        if (!sameLine(w, g))
            return "line " + std::to_string(i + 1) + ": expected '" + w + "', got '" + g + "'";
    }
    return "";
}

TEST(LasFixtures, EveryFileReadsAsTheReferenceDecoderReadIt) {
    SKIP_OR_FAIL_WITHOUT_FIXTURES(kLas / "expected");
    std::vector<fs::path> inputs;
    for (const char* folder : {"pdal", "generated"})
        for (const auto& entry : fs::recursive_directory_iterator(kLas / folder))
            if (entry.is_regular_file())
                inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    ASSERT_GE(inputs.size(), 59u);
    for (const fs::path& input : inputs) {
        const std::string name = fs::relative(input, kLas).string();
        SCOPED_TRACE(name);
        const std::string expected = testing_support::readFile(kLas / "expected" / (name + ".csv"));
        const auto dump = testing_support::runProcess(POINT_DUMP, {input.string()});
        EXPECT_EQ(dump.exitCode, expected.find("\nerror,") != std::string::npos ? 1 : 0) << dump.err;
        EXPECT_EQ(compare(expected, dump.out), "");
    }
}

struct Summary {
    std::uint64_t points = 0;
    double x = 0, y = 0, z = 0;
    std::uint64_t intensity = 0, red = 0, green = 0, blue = 0;
};

std::string g17(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

TEST(LasFixtures, NoisyMillionPointFilesReadToTheirSummaries) {
    const fs::path bench = kLas / "bench";
    SKIP_OR_FAIL_WITHOUT_FIXTURES(bench);
    for (const char* name : {"noisy_fmt3_1m.laz", "noisy_fmt7_1m.laz"}) {
        SCOPED_TRACE(name);
        std::map<std::string, std::string> want;
        for (const std::string& line : linesOf(testing_support::readFile(bench / (std::string(name) + ".summary")))) {
            const auto comma = line.find(',');
            want[line.substr(0, comma)] = line.substr(comma + 1);
        }
        Summary s;
        quelmar::Progress progress;
        quelmar::readPointSource(bench / name, [&](const quelmar::Point& p) {
            ++s.points;
            s.x += p.x;
            s.y += p.y;
            s.z += p.z;
            s.intensity += p.intensity;
            s.red += p.color & 0xFF;
            s.green += (p.color >> 8) & 0xFF;
            s.blue += (p.color >> 16) & 0xFF;
        }, progress);
        EXPECT_EQ(std::to_string(s.points), want["points"]);
        EXPECT_EQ(g17(s.x), want["sum_x"]);
        EXPECT_EQ(g17(s.y), want["sum_y"]);
        EXPECT_EQ(g17(s.z), want["sum_z"]);
        EXPECT_EQ(std::to_string(s.intensity), want["sum_intensity"]);
        EXPECT_EQ(std::to_string(s.red), want["sum_red"]);
        EXPECT_EQ(std::to_string(s.green), want["sum_green"]);
        EXPECT_EQ(std::to_string(s.blue), want["sum_blue"]);
        EXPECT_EQ(progress.total.load(), 1'000'000u);
        EXPECT_EQ(progress.done.load(), 1'000'000u);
    }
}

} // namespace
