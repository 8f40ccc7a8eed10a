#include "platform/files.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

TEST(LinkOrCopy, CopiesWhereNoLinkCanBeMadeAndNeverOverwrites) {
    TempDir dir;
    writeFile(dir / "source", "points");
    platform::linkOrCopy(dir / "source", dir / "linked");
    EXPECT_TRUE(fs::equivalent(dir / "linked", dir / "source"));

    try {
        platform::linkOrCopy(dir / "source", dir / "linked");
        FAIL() << "no exception";
    } catch (const fs::filesystem_error& error) {
        EXPECT_NE(std::string(error.what()).find("copy_file"), std::string::npos) << error.what();
    }

    // /dev/shm is a separate file system here, so a hard link into it cannot be made.
    std::error_code code;
    if (!fs::is_directory("/dev/shm", code))
        GTEST_SKIP() << "no second file system to copy across";
    struct stat here {}, there {};
    ::stat(dir.path().c_str(), &here);
    ::stat("/dev/shm", &there);
    if (here.st_dev == there.st_dev)
        GTEST_SKIP() << "/dev/shm is on the same file system";
    const fs::path copy = fs::path("/dev/shm") / ("selvox-copy-" + std::to_string(::getpid()));
    platform::linkOrCopy(dir / "source", copy);
    EXPECT_EQ(readFile(copy), "points");
    EXPECT_FALSE(fs::equivalent(copy, dir / "source"));
    fs::remove(copy);
}

} // namespace
