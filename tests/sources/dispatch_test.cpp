/*
 * Checks that readPointSource picks its reader by file extension, without regard to case. It also
 * checks how it treats unsupported names, missing files, folders, progress counters and a stop
 * requested in advance. Because the first error each reader reports names its format, the tests
 * feed a file name with content through readContent, or a bare path through readSource, and
 * compare the error text. Names with no usable extension get the one message that lists every
 * accepted format.
 */
#include "reading.h"

#include <gtest/gtest.h>

namespace {

using sources_testing::readContent;
using sources_testing::readSource;
using testing_support::TempDir;

// The single message for a name whose extension no reader claims.
constexpr const char* kUnsupported = "Supported point sources: E57, LAS, LAZ, PLY, PCD, PTS, XYZ, CSV, TXT, ASC";

// Each reader names its own format in its first failure, which shows which one was chosen.
TEST(ReadPointSource, ChoosesTheReaderByTheLowerCasedExtension) {
    TempDir dir;
    const std::string notPly = "not a point file\n";
    struct Case {
        const char* name;
        const char* error;
    };
    // Only the last extension counts: scan.tar.xyz is text, but cloud.xyz.bak is not. These
    // outcomes match std::filesystem's split, where .ply is all stem, ..pcd has extension .pcd and
    // cloud. has just a dot.
    const Case cases[] = {
        {"cloud.ply", "Invalid PLY signature"},
        {"cloud.PLY", "Invalid PLY signature"},
        {"cloud.Ply", "Invalid PLY signature"},
        {"cloud.pcd", "Truncated point-cloud header"},
        {"cloud.PCD", "Truncated point-cloud header"},
        {"..pcd", "Truncated point-cloud header"},
        {"cloud.xyz", "Text line 1: invalid stod argument"},
        {"cloud.TXT", "Text line 1: invalid stod argument"},
        {"cloud.csv", "Text line 1: invalid stod argument"},
        {"cloud.asc", "Text line 1: invalid stod argument"},
        {"scan.tar.xyz", "Text line 1: invalid stod argument"},
        {"cloud.pts", "PTS must begin with point count"},
        {"cloud.Pts", "PTS must begin with point count"},
        {"notes.md", kUnsupported},
        {"cloud", kUnsupported},
        {".e57", kUnsupported},
        {".ply", kUnsupported},
        {"cloud.xyz.bak", kUnsupported},
        {"cloud.", kUnsupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readContent(dir, c.name, notPly).error, c.error);
    }
}

TEST(ReadPointSource, E57SourcesGoToTheE57ReaderWhateverTheirCase) {
    TempDir dir;
    for (const char* name : {"cloud.e57", "cloud.E57"}) {
        SCOPED_TRACE(name);
        // Only the E57 prefix is checked, because the rest of the message comes from the reader.
        const std::string error = readContent(dir, name, "").error;
        EXPECT_TRUE(error.starts_with("E57: ")) << error;
    }
    // A missing file reports the open failure after that prefix.
    EXPECT_TRUE(readSource(dir / "missing.e57").error.starts_with("E57: cannot open file | "));
}

TEST(ReadPointSource, LasAndLazGoToTheLasReaderInEitherCase) {
    TempDir dir;
    for (const char* name : {"cloud.las", "cloud.LAS", "cloud.laz", "cloud.LaZ"}) {
        SCOPED_TRACE(name);
        const std::string error = readContent(dir, name, "").error;
        // An rfind at position 0 tests the prefix, like starts_with above.
        EXPECT_EQ(error.rfind("LAS/LAZ: ", 0), 0u) << error;
    }
}

TEST(ReadPointSource, DirectoryElementsWithoutExtensionAreUnsupported) {
    TempDir dir;
    // Although both exist as folders, dir/. and dir/.. have no extension and so are unsupported.
    EXPECT_EQ(readSource(dir / ".").error, kUnsupported);
    EXPECT_EQ(readSource(dir / "..").error, kUnsupported);
}

TEST(ReadPointSource, MissingFilesFailWithTheReadersOpenMessage) {
    TempDir dir;
    // The PLY reader gives its signature error even for a missing file, while the others name the
    // open failure; .xyz and .pts share the text reader's message.
    EXPECT_EQ(readSource(dir / "missing.ply").error, "Invalid PLY signature");
    EXPECT_EQ(readSource(dir / "missing.pcd").error, "Cannot open PCD source");
    EXPECT_EQ(readSource(dir / "missing.xyz").error, "Cannot open text point source");
    EXPECT_EQ(readSource(dir / "missing.pts").error, "Cannot open text point source");
}

// A folder is not a file that can be opened, although the C++ library on POSIX opens one and
// fails only when it is read.
TEST(ReadPointSource, FoldersFailWithTheReadersOpenMessage) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* error;
    };
    const Case cases[] = {
        {"folder.ply", "Invalid PLY signature"},
        {"folder.pcd", "Cannot open PCD source"},
        {"folder.xyz", "Cannot open text point source"},
        {"folder.pts", "Cannot open text point source"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder carries a supported extension, so dispatch reaches the reader, which must
        // refuse it.
        std::filesystem::create_directory(dir / c.name);
        EXPECT_EQ(readSource(dir / c.name).error, c.error);
    }
}

TEST(ReadPointSource, ResetsTheCountersBeforeReading) {
    TempDir dir;
    testing_support::writeFile(dir / "a.xyz", "1 2 3\n");
    quelmar::Progress progress;
    // These are stale counters. Afterwards total is back at 0 and done counts the one point, so
    // this source never sets total.
    progress.total = 77;
    progress.done = 99;
    std::size_t seen = 0;
    quelmar::readPointSource(dir / "a.xyz", [&](const quelmar::Point&) { ++seen; }, progress);
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(progress.total.load(), 0u);
    EXPECT_EQ(progress.done.load(), 1u);
}

TEST(ReadPointSource, AStopRequestedBeforeTheCallLeavesEverythingAsItWas) {
    TempDir dir;
    testing_support::writeFile(dir / "a.xyz", "1 2 3\n");
    quelmar::Progress progress;
    progress.total = 5;
    progress.done = 3;
    std::stop_source stop;
    progress.stopToken = stop.get_token();
    // The stop is requested before the call, so Cancelled comes before anything is read or either
    // counter changes.
    stop.request_stop();
    std::size_t seen = 0;
    EXPECT_THROW(quelmar::readPointSource(dir / "a.xyz", [&](const quelmar::Point&) { ++seen; }, progress),
                 quelmar::Cancelled);
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(progress.total.load(), 5u);
    EXPECT_EQ(progress.done.load(), 3u);
    // Even a source that does not exist is not looked at.
    EXPECT_THROW(quelmar::readPointSource(dir / "notes.md", [](const quelmar::Point&) {}, progress),
                 quelmar::Cancelled);
}

} // namespace
