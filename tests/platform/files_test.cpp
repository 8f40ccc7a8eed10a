#include "platform/files.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <string>
#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

#ifdef _WIN32
    GTEST_SKIP() << "no second volume to copy across";
#else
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
#endif
}

#ifndef _WIN32
// What a library that opens files by name is given: a FIFO is refused at once instead of holding
// the open until a writer comes; regular files open as asked, without the no-wait flag.
TEST(OpenWithoutWaiting, RefusesAFifoAndOpensOtherFilesAsAsked) {
    TempDir dir;
    testing_support::makeFifo(dir / "fifo");
    for (const int flags : {O_RDONLY, O_RDWR, O_WRONLY}) {
        SCOPED_TRACE(flags);
        int error = 0;
        EXPECT_EQ(testing_support::failureUnlessBlocked(dir / "fifo",
                                                        [&] {
                                                            const int fd = platform::openWithoutWaiting(
                                                                (dir / "fifo").c_str(), flags | O_CLOEXEC, 0);
                                                            error = errno;
                                                            if (fd >= 0) {
                                                                ::close(fd);
                                                                throw std::runtime_error("opened");
                                                            }
                                                        }),
                  "no failure");
        EXPECT_EQ(error, ENXIO);
    }

    writeFile(dir / "file", "points");
    const int file = platform::openWithoutWaiting((dir / "file").c_str(), O_RDWR | O_CLOEXEC, 0);
    ASSERT_GE(file, 0);
    EXPECT_EQ(::fcntl(file, F_GETFL) & O_NONBLOCK, 0);
    char first = 0;
    EXPECT_EQ(::read(file, &first, 1), 1);
    EXPECT_EQ(first, 'p');
    ::close(file);

    const int created = platform::openWithoutWaiting((dir / "new").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(created, 0);
    ::close(created);
    EXPECT_TRUE(fs::is_regular_file(dir / "new"));

    const int folder = platform::openWithoutWaiting(dir.path().c_str(), O_RDONLY | O_CLOEXEC, 0);
    EXPECT_GE(folder, 0);
    ::close(folder);
}
#endif

} // namespace
