/*
 * Tests for the text point reader, run through readPointSource on files written into a temporary
 * directory by readContent. They cover separators, comments and byte-order marks, the column
 * layouts chosen by count when there is no header, header-named columns, the PTS count line, and
 * error messages prefixed with the physical line number. Further tests cover exceptions from the
 * sink, polling for a stop, read failures and lines longer than the read buffer. The extension
 * selects the variant: .pts and .PTS files start with a point count and shift their intensities.
 */
#include "reading.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using quelmar::Point;
using sources_testing::readContent;
using sources_testing::rgba;
using testing_support::TempDir;

// Points get this Point default colour when the file has no colour column.
constexpr std::uint32_t kDefaultColor = 0xFFD6B983;

TEST(TextReader, SeparatorsCommentsAndLineEnds) {
    TempDir dir;
    // Commas, semicolons, tabs and spaces all separate fields, and a run of mixed separators
    // counts as one. A # starts a comment that runs to the end of the line, and lines that are
    // empty or hold only a comment are skipped.
    const auto reading = readContent(dir, "s.csv",
                                     "1.5,2.5,3.5\n1;2;3\n1\t2\t3\r\n  4 ,; 5\t\t6  # scanner A\n# only a comment\n\n"
                                     "7 8 9");
    ASSERT_EQ(reading.error, "");
    ASSERT_EQ(reading.points.size(), 5u);
    EXPECT_EQ(reading.points[0].x, 1.5);
    EXPECT_EQ(reading.points[0].y, 2.5);
    EXPECT_EQ(reading.points[0].z, 3.5);
    EXPECT_EQ(reading.points[0].color, kDefaultColor);
    EXPECT_EQ(reading.points[3].x, 4);
    EXPECT_EQ(reading.points[3].z, 6);
    EXPECT_EQ(reading.points[4].z, 9);
    // Plain text carries no point count, so total stays 0 while done counts the five points
    // delivered.
    EXPECT_EQ(reading.total, 0u);
    EXPECT_EQ(reading.done, 5u);
}

TEST(TextReader, LayoutsWithoutHeader) {
    TempDir dir;
    // Without a header the column count picks the layout: 3 is XYZ, 4 adds intensity, 6 adds RGB,
    // and 7 has intensity followed by RGB. 12.5 rounds to 13, and -0 is accepted as a colour byte
    // of 0.
    const auto reading = readContent(dir, "l.xyz",
                                     "1 2 3 40.4\n1 2 3 12.5\n1 2 3 -0.4\n1 2 3 65535.4\n"
                                     "1 2 3 255 128 -0\n1 2 3 7 1 2 3\n");
    ASSERT_EQ(reading.error, "");
    ASSERT_EQ(reading.points.size(), 6u);
    EXPECT_EQ(reading.points[0].intensity, 40);
    EXPECT_EQ(reading.points[1].intensity, 13);
    EXPECT_EQ(reading.points[2].intensity, 0);
    EXPECT_EQ(reading.points[3].intensity, 65535);
    EXPECT_EQ(reading.points[4].color, rgba(255, 128, 0));
    EXPECT_EQ(reading.points[4].intensity, 0);
    EXPECT_EQ(reading.points[5].intensity, 7);
    EXPECT_EQ(reading.points[5].color, rgba(1, 2, 3));
}

TEST(TextReader, HeaderNamesTheColumns) {
    TempDir dir;
    // Header names match regardless of case, unlike setPointAttribute, and the letters r, g and b
    // name the colour bytes.
    auto reading = readContent(dir, "h.txt", "X Y Z Red Green Blue\n1 2 3 255 128 0\n");
    ASSERT_EQ(reading.error, "");
    ASSERT_EQ(reading.points.size(), 1u);
    EXPECT_EQ(reading.points[0].color, rgba(255, 128, 0));
    reading = readContent(dir, "h.txt", "x y z r g b\n1 2 3 255 128 0\n");
    ASSERT_EQ(reading.points.size(), 1u);
    EXPECT_EQ(reading.points[0].color, rgba(255, 128, 0));
    // Byte-order mark, unknown columns, packed rgb, a later z overwriting the first, any column count.
    reading = readContent(dir, "h.csv",
                          "\xEF\xBB\xBFx,unknown,y,z,intensity,rgb,classification,gps_time,z\n"
                          "1,99,2,3,12.5,16711680,2,7.25,30\n");
    ASSERT_EQ(reading.error, "");
    ASSERT_EQ(reading.points.size(), 1u);
    const Point& p = reading.points[0];
    EXPECT_EQ(p.x, 1);
    EXPECT_EQ(p.y, 2);
    EXPECT_EQ(p.z, 30);
    EXPECT_EQ(p.intensity, 13);
    EXPECT_EQ(p.color, rgba(255, 0, 0));
    EXPECT_EQ(p.classification, 2);
    EXPECT_EQ(p.time, 7.25);
    // Only the first significant line can be a header.
    reading = readContent(dir, "h.xyz", "1 2 3\nx y z\n");
    // The header line comes second, so it is parsed as data and gives std::stod's message.
    EXPECT_EQ(reading.error, "Text line 2: invalid stod argument");
    // A header and nothing else.
    reading = readContent(dir, "h.csv", "x,y,z\n");
    EXPECT_EQ(reading.error, "");
    EXPECT_TRUE(reading.points.empty());
}

TEST(TextReader, DataLineFailuresCarryThePhysicalLineNumber) {
    struct Case {
        const char* name;
        std::string content;
        const char* error;
        std::size_t points;
    };
    // Line numbers count every physical line, comments and blanks included. Non-finite values and
    // trailing junk fail the reader's own check, while a leading non-number or an out-of-range
    // exponent gives std::stod's message; 1e-400 fails as well. Points from lines before the
    // failing line still reach the sink.
    const Case cases[] = {
        {"a.xyz", "1 2 nan", "Text line 1: Invalid number", 0},
        {"a.xyz", "1 2 inf", "Text line 1: Invalid number", 0},
        {"a.xyz", "1 2 3abc", "Text line 1: Invalid number", 0},
        {"a.xyz", "abc 2 3", "Text line 1: invalid stod argument", 0},
        {"a.xyz", "1 2 3\n1e-400 2 3", "Text line 2: stod argument out of range", 1},
        {"a.xyz", "1 2 3\n1 2 1e309", "Text line 2: stod argument out of range", 1},
        {"a.xyz", "1 2 3 4 5", "Text line 1: Expected XYZ, XYZ intensity, XYZ RGB or XYZ intensity RGB", 0},
        {"a.xyz", "1 2", "Text line 1: Expected XYZ, XYZ intensity, XYZ RGB or XYZ intensity RGB", 0},
        {"a.xyz", "1 2 3 -1", "Text line 1: Point attribute outside its integer range", 0},
        {"a.xyz", "1 2 3 65535.5", "Text line 1: Point attribute outside its integer range", 0},
        {"a.xyz", "1 2 3 0.5 0 0", "Text line 1: Point attribute outside its integer range", 0},
        {"a.xyz", "1 2 3 0 256 0", "Text line 1: Point attribute outside its integer range", 0},
        {"a.txt", "# c\n1 2 3 # first\n\n   # note\n4 5 6#tight\n7 8\n",
         "Text line 6: Expected XYZ, XYZ intensity, XYZ RGB or XYZ intensity RGB", 2},
        {"a.txt", "X Y Z Red Green Blue\n1 2 3 255 128 0.5", "Text line 2: Point attribute outside its integer range", 0},
        {"a.txt", "x y intensity\n1 2 3", "Text line 2: Header requires x, y, z", 0},
        {"a.txt", "x y z\n1 2", "Text line 2: Column count differs from header", 0},
        {"a.txt", "x y\n\n1 2 3", "Text line 3: Column count differs from header", 0},
        {"a.txt", "x y\n1 2", "Text line 2: Header requires x, y, z", 0},
        {"a.txt", "\"X\",\"Y\",\"Z\"\n1,2,3", "Text line 1: invalid stod argument", 0},
        {"a.csv", "x,y,z\n1,2,abc", "Text line 2: invalid stod argument", 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        const auto reading = readContent(dir, c.name, c.content);
        EXPECT_EQ(reading.error, c.error);
        EXPECT_EQ(reading.points.size(), c.points);
    }
}

TEST(TextReader, PtsCountLineAndShiftedIntensities) {
    TempDir dir;
    // In PTS files, comments and blank lines may come before the count, which sets total.
    // Intensity is shifted by 2048 and clamped to 0 to 4095, so -2048 gives 0 and 2047 gives 4095.
    auto reading = readContent(dir, "p.pts", "# scan\n\n2\n0 0 0 -2048 10 20 30\n1 1 1 2047 10 20 30\n");
    ASSERT_EQ(reading.error, "");
    ASSERT_EQ(reading.points.size(), 2u);
    EXPECT_EQ(reading.total, 2u);
    EXPECT_EQ(reading.points[0].intensity, 0);
    EXPECT_EQ(reading.points[1].intensity, 4095);
    EXPECT_EQ(reading.points[1].color, rgba(10, 20, 30));
    // The uppercase extension is also read as PTS. Here -5000 clamps to 0, 5000 to 4095, and -0.6
    // rounds to -1 before the shift, which gives 2047.
    reading = readContent(dir, "p.PTS", "4\n1 2 3\n1 2 3 -5000\n1 2 3 5000\n1 2 3 -0.6\n");
    ASSERT_EQ(reading.error, "");
    EXPECT_EQ(reading.points[1].intensity, 0);
    EXPECT_EQ(reading.points[2].intensity, 4095);
    EXPECT_EQ(reading.points[3].intensity, 2047);
    // A count written as 3.0 with a comment is accepted, and the data lines may mix the 3, 4 and 6
    // column layouts.
    reading = readContent(dir, "p.pts", "3.0 # points\n1 2 3\n1 2 3 4\n1 2 3 4 5 6\n");
    EXPECT_EQ(reading.error, "");
    EXPECT_EQ(reading.total, 3u);
}

TEST(TextReader, PtsCountFailures) {
    struct Case {
        std::string content;
        const char* error;
        std::size_t points;
        std::uint64_t total;
    };
    // A count mismatch is found only after the data, so all the lines read are delivered first.
    // The count must be the only token on its line. Bad counts give std::stoull's message without
    // a line prefix and leave total at 0, and files with no count line or a count of 0 succeed
    // with no points.
    const Case cases[] = {
        {"2\n1 2 3\n4 5 6\n7 8 9\n", "PTS point count does not match header", 3, 2},
        {"3\n1 2 3\n", "PTS point count does not match header", 1, 3},
        {"2 extra\n1 2 3\n", "PTS must begin with point count", 0, 0},
        {"x y z\n1 2 3\n", "PTS must begin with point count", 0, 0},
        {"abc\n", "invalid stoull argument", 0, 0},
        {"99999999999999999999\n", "stoull argument out of range", 0, 0},
        {"1\n1 2 nan\n", "Text line 2: Invalid number", 0, 1},
        {"", "", 0, 0},
        {"# nothing\n\n", "", 0, 0},
        {"0\n", "", 0, 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        const auto reading = readContent(dir, "c.pts", c.content);
        EXPECT_EQ(reading.error, c.error);
        EXPECT_EQ(reading.points.size(), c.points);
        EXPECT_EQ(reading.total, c.total);
    }
}

TEST(TextReader, EmptyFilesGiveNoPoints) {
    TempDir dir;
    // An empty file yields no points and no error for every extension; PTS asks for its count only
    // once it meets a significant line.
    for (const char* name : {"e.xyz", "e.csv", "e.txt", "e.asc", "e.pts"}) {
        SCOPED_TRACE(name);
        const auto reading = readContent(dir, name, "");
        EXPECT_EQ(reading.error, "");
        EXPECT_TRUE(reading.points.empty());
    }
}

TEST(TextReader, ByteOrderMarkOnlyOnTheFirstLine) {
    TempDir dir;
    auto reading = readContent(dir, "b.xyz", "\xEF\xBB\xBF" "1 2 3\n");
    EXPECT_EQ(reading.error, "");
    EXPECT_EQ(reading.points.size(), 1u);
    // Only a mark at the very start of the file is skipped; on a later line it becomes part of the
    // first field and fails parsing.
    reading = readContent(dir, "b.xyz", "1 2 3\n\xEF\xBB\xBF" "1 2 3\n");
    EXPECT_EQ(reading.error, "Text line 2: invalid stod argument");
}

TEST(TextReader, ExceptionsFromTheSinkCarryTheLineNumber) {
    TempDir dir;
    testing_support::writeFile(dir / "s.xyz", "1 2 3\n\n4 5 6\n");
    quelmar::Progress progress;
    std::size_t seen = 0;
    const auto failing = [&](const Point&) {
        if (++seen == 2)
            throw std::runtime_error("disk full");
    };
    try {
        quelmar::readPointSource(dir / "s.xyz", failing, progress);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Text line 3: disk full");
    }
    // done counts only points the sink accepted, so the failed second call leaves it at 1.
    EXPECT_EQ(progress.done.load(), 1u);
    // A stop raised inside the sink stays a stop.
    const auto cancelling = [](const Point&) { throw quelmar::Cancelled(); };
    // A Cancelled thrown by the sink passes through without the line prefix.
    EXPECT_THROW(quelmar::readPointSource(dir / "s.xyz", cancelling, progress), quelmar::Cancelled);
}

TEST(TextReader, PollsForAStopEvery4096Lines) {
    TempDir dir;
    std::string lines;
    for (int i = 0; i < 5000; ++i)
        lines += "1 2 3\n";
    testing_support::writeFile(dir / "big.xyz", lines);
    quelmar::Progress progress;
    std::stop_source stop;
    progress.stopToken = stop.get_token();
    std::size_t seen = 0;
    const auto sink = [&](const Point&) {
        ++seen;
        stop.request_stop();
    };
    EXPECT_THROW(quelmar::readPointSource(dir / "big.xyz", sink, progress), quelmar::Cancelled);
    EXPECT_EQ(seen, 4095u); // line 4096 polls before it is read
    // A stop requested during the last line is seen at the end of the file.
    testing_support::writeFile(dir / "small.xyz", "1 2 3\n");
    std::stop_source late;
    progress.stopToken = late.get_token();
    EXPECT_THROW(quelmar::readPointSource(dir / "small.xyz", [&](const Point&) { late.request_stop(); }, progress),
                 quelmar::Cancelled);
    // The single point is counted as done before the stop check at end of file throws.
    EXPECT_EQ(progress.done.load(), 1u);
}

TEST(TextReader, ReadFailuresAreReported) {
    // Linux's memory file of a process opens, and reading it from its start fails (EIO).
    const std::filesystem::path memory = "/proc/self/mem";
    if (!std::filesystem::exists(memory))
        GTEST_SKIP() << "no " << memory << " here";
    TempDir dir;
    // The .xyz name of the link makes the text reader handle it.
    std::filesystem::create_symlink(memory, dir / "unreadable.xyz");
    const auto reading = sources_testing::readSource(dir / "unreadable.xyz");
    EXPECT_EQ(reading.error, "Text source read failed");
    EXPECT_TRUE(reading.points.empty());
}

TEST(TextReader, LinesLongerThanTheReadBuffer) {
    TempDir dir;
    std::string line = "1";
    // 3 MiB of spaces put the first and second fields of one line across several buffer refills.
    // The line must still parse as 1 2 3, and the next line must start cleanly.
    line += std::string(3u << 20, ' ');
    line += "2 3\n4 5 6\n";
    const auto reading = readContent(dir, "long.xyz", line);
    ASSERT_EQ(reading.error, "");
    ASSERT_EQ(reading.points.size(), 2u);
    EXPECT_EQ(reading.points[0].z, 3);
    EXPECT_EQ(reading.points[1].x, 4);
}

} // namespace
