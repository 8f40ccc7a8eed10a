// Point files from anywhere: a FIFO in place of the file, headers that declare huge elements of
// nothing, and tokens far longer than any number.
#include "reading.h"

#include <gtest/gtest.h>

namespace {

using sources_testing::readContent;
using sources_testing::readSource;
using testing_support::TempDir;

TEST(HostilePointFiles, FifoInPlaceOfAPointFileFailsAsAFileThatCannotBeOpened) {
    // Each case gives a FIFO the extension of one format, and expects the message that format's
    // reader reports when it cannot open or read it.
    struct Case {
        std::string name;
        std::string error; // followed by the path where the message names it
        // Tells whether the FIFO's path is appended to error for the comparison. In these cases
        // only the LAS/LAZ and E57 messages name it.
        bool namesPath;
    };
    const Case cases[] = {
        {"c.ply", "Invalid PLY signature", false},
        {"c.pcd", "Cannot open PCD source", false},
        {"c.xyz", "Cannot open text point source", false},
        {"c.pts", "Cannot open text point source", false},
        {"c.las", "Cannot open LAS/LAZ source: ", true},
        {"c.laz", "Cannot open LAS/LAZ source: ", true},
        {"c.e57", "E57: cannot open file | fileName=", true},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path fifo = dir / c.name;
        testing_support::makeFifo(fifo);
        // The read's error is rethrown, so failureUnlessBlocked sees the read fail, and its result
        // must equal the reader's message.
        EXPECT_EQ(testing_support::failureUnlessBlocked(fifo, [&] {
                      const auto reading = readSource(fifo);
                      if (!reading.error.empty())
                          throw std::runtime_error(reading.error);
                  }),
                  c.error + (c.namesPath ? fifo.string() : ""));
    }
}

TEST(HostilePointFiles, PlyElementsWithoutPropertiesCostNothingPerRecord) {
    TempDir dir;
    // Fifty elements of 100000000000 records each, plus one more after the vertex element, none
    // with a property. Their records hold no bytes, so reading must pass them without a cost per
    // record.
    std::string header = "ply\nformat ascii 1.0\n";
    for (int i = 0; i < 50; ++i)
        header += "element junk" + std::to_string(i) + " 100000000000\n";
    header += "element vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
              "element tail 100000000000\nend_header\n1 2 3\n4 5 6\n";
    const auto reading = readContent(dir, "c.ply", header);
    ASSERT_EQ(reading.error, "");
    // Only the two vertex records become points; the second one has z = 6.
    ASSERT_EQ(reading.points.size(), 2u);
    EXPECT_EQ(reading.points[1].z, 6.0);
}

TEST(HostilePointFiles, MessagesQuoteAtMostAFewHundredBytesOfAToken) {
    struct Case {
        std::string name;
        std::string content;
        std::string prefix;
    };
    // 10,000,000 bytes is below the 16 MiB line limit tested further down. The reader therefore
    // gets as far as parsing the token, and the message about the token is what gets checked.
    const std::string huge(10'000'000, '7'); // long, but within the longest line a reader takes
    // In c.ply the third field is "3." followed by ten million 7s and an x, which is no number. In
    // d.ply a header line starts with control bytes, which the message shows escaped, followed by
    // 1000 k's.
    const Case cases[] = {
        {"c.ply",
         "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
         "end_header\n1 2 3." + huge + "x\n",
         "Invalid numeric point field: 3.777"},
        {"d.ply", "ply\nformat ascii 1.0\n\x1B]0;title\x07" + std::string(1000, 'k') + "\nend_header\n",
         "Unknown PLY header field: \\x1B]0;title\\x07kkk"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reading = readContent(dir, c.name, c.content);
        // Each message starts with the prefix, adds at most 300 bytes quoted from the token, and
        // ends with "...", however long the token is.
        EXPECT_TRUE(reading.error.starts_with(c.prefix)) << reading.error.substr(0, 100);
        EXPECT_LE(reading.error.size(), c.prefix.size() + 300);
        EXPECT_TRUE(reading.error.ends_with("...")) << reading.error.substr(0, 100);
    }
}

// A line or a token longer than any real file needs is refused with its line number instead of
// being buffered whole, however the lines before it are counted.
TEST(HostilePointFiles, LinesAndTokensLongerThan16MiBFailWithTheirLineNumber) {
    struct Case {
        std::string name;
        std::string content;
        std::string error;
    };
    // 16 << 20 = 16777216 bytes, which is one more than the longest line the readers take whole.
    const std::string huge(16 << 20, '1');
    const std::string plyHeader =
        "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
        "end_header\n";
    const std::string pcdHeader = "# .PCD v0.7\nVERSION 0.7\nFIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n"
                                  "WIDTH 2\nHEIGHT 1\nPOINTS 2\nDATA ascii\n";
    const Case cases[] = {
        {"a.xyz", "1 2 3\n# scanner A\n\n" + huge + "\n4 5 6\n", "Line 4 is longer than 16777216 bytes"},
        {"b.xyz", huge, "Line 1 is longer than 16777216 bytes"},
        {"c.pts", "1\n" + std::string(16 << 20, ' ') + "1 2 3\n", "Line 2 is longer than 16777216 bytes"},
        {"d.ply", plyHeader + "1 2 3\n\n4 5 " + huge + "\n", "Line 10 is longer than 16777216 bytes"},
        {"e.pcd", pcdHeader + "1 2 3\n" + huge + " 5 6\n", "Line 12 is longer than 16777216 bytes"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reading = readContent(dir, c.name, c.content);
        EXPECT_EQ(reading.error, c.error);
        // At most the one point before the long line is delivered.
        EXPECT_LE(reading.points.size(), 1u);
    }
}

// The longest line taken whole still reads.
TEST(HostilePointFiles, ALineJustShorterThan16MiBReads) {
    TempDir dir;
    std::string line = "1 2 3";
    // Padded with blanks to 16777215 bytes of content, so the line reads whole. b.xyz above fails
    // with 16777216 bytes, so the limit lies between the two and does not count the newline.
    line += std::string((16 << 20) - 1 - line.size(), ' ');
    const auto reading = readContent(dir, "a.xyz", line + "\n4 5 6");
    EXPECT_EQ(reading.error, "");
    EXPECT_EQ(reading.points.size(), 2u);
}

} // namespace
