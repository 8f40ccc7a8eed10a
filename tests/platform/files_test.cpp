#include "platform/files.h"
#include "platform/server.h"
#include "platform/text.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <iterator>
#include <optional>
#include <random>
#include <vector>
#include <string>
#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::waitForTheFileClockToPass;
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

// What the path names is looked at on the opened file, so neither call may wait for the other end
// of a pipe: each case ends at once, open or refused.
TEST(RegularFiles, OpensRegularFilesOnlyAndNeverWaits) {
    TempDir dir;
    writeFile(dir / "points.txt", "1 2 3");
    writeFile(dir / "empty.txt", "");
    fs::create_directory(dir / "folder");
#ifdef _WIN32
    // Named pipes with a server instance waiting, so that opening succeeds and only the type tells
    // a pipe from a file. A client takes the instance, so each of the two calls gets a pipe of its own.
    const std::string prefix = "\\\\.\\pipe\\selvox-regular-" + platform::newIdentity().substr(0, 12);
    const platform::LocalNamespace space{dir.path()};
    const platform::PipeServer checkedServer(space, prefix + "-checked");
    const platform::PipeServer openedServer(space, prefix + "-opened");
    const fs::path checkedPipe = platform::pathFromUtf8(prefix + "-checked");
    const fs::path openedPipe = platform::pathFromUtf8(prefix + "-opened");
    const fs::path device = "NUL";
#else
    const fs::path checkedPipe = dir / "fifo.txt";
    const fs::path openedPipe = checkedPipe;
    testing_support::makeFifo(checkedPipe);
    const fs::path device = "/dev/null";
#endif
    struct Case {
        const char* what;
        fs::path checked; // given to isReadableRegularFile
        fs::path opened;  // given to openRegularFile
        std::optional<std::string> content; // nothing: refused
    };
    const Case cases[] = {
        {"regular file", dir / "points.txt", dir / "points.txt", "1 2 3"},
        {"empty file", dir / "empty.txt", dir / "empty.txt", ""},
        {"missing file", dir / "missing.txt", dir / "missing.txt", std::nullopt},
        {"directory", dir / "folder", dir / "folder", std::nullopt},
        {"pipe", checkedPipe, openedPipe, std::nullopt},
        {"device", device, device, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(platform::isReadableRegularFile(c.checked), c.content.has_value());
        platform::InputFile in = platform::openRegularFile(c.opened);
        ASSERT_EQ(in.is_open(), c.content.has_value());
        if (!c.content) {
            EXPECT_TRUE(in.fail());
            continue;
        }
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), *c.content);
        // Readers seek about in what they read.
        in.clear();
        in.seekg(0, std::ios::end);
        EXPECT_EQ(in.tellg(), static_cast<std::streamoff>(c.content->size()));
        in.seekg(c.content->empty() ? 0 : 2);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                  c.content->substr(c.content->empty() ? 0 : 2));
    }
}

// Readers read in pieces of every size, seek back and forth, and read past the end: the stream
// over the checked handle must answer every step as the standard file stream does.
TEST(RegularFiles, ReadsAndSeeksAsTheStandardFileStreamDoes) {
    TempDir dir;
    std::mt19937 random(20);
    std::string content(300'000, '\0');
    for (char& c : content)
        c = static_cast<char>(random());
    writeFile(dir / "points.bin", content);

    platform::InputFile ours = platform::openRegularFile(dir / "points.bin");
    std::ifstream theirs(dir / "points.bin", std::ios::binary);
    ASSERT_TRUE(ours.is_open());
    std::vector<char> a(200'000), b(200'000);
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        switch (random() % 6) {
        case 0: { // a read of any size, from a byte to more than the buffer holds
            const std::streamsize count = random() % 4 == 0 ? random() % 200'000 : random() % 100;
            ours.read(a.data(), count);
            theirs.read(b.data(), count);
            ASSERT_EQ(ours.gcount(), theirs.gcount());
            ASSERT_TRUE(std::equal(a.begin(), a.begin() + ours.gcount(), b.begin()));
            break;
        }
        case 1: {
            const auto to = static_cast<std::streamoff>(random() % (content.size() + 10));
            ours.seekg(to);
            theirs.seekg(to);
            break;
        }
        case 2: {
            const auto by = static_cast<std::streamoff>(random() % 140'000) - 70'000;
            ours.seekg(by, std::ios::cur);
            theirs.seekg(by, std::ios::cur);
            break;
        }
        case 3: {
            const auto back = -static_cast<std::streamoff>(random() % 1000);
            ours.seekg(back, std::ios::end);
            theirs.seekg(back, std::ios::end);
            break;
        }
        case 4:
            ASSERT_EQ(ours.get(), theirs.get());
            ASSERT_EQ(ours.peek(), theirs.peek());
            break;
        default:
            ours.clear();
            theirs.clear();
        }
        ASSERT_EQ(ours.rdstate(), theirs.rdstate());
        if (ours) {
            ASSERT_EQ(ours.tellg(), theirs.tellg());
        }
    }

    platform::InputFile moved = std::move(ours);
    moved.clear();
    theirs.clear();
    moved.seekg(12345);
    theirs.seekg(12345);
    EXPECT_EQ(moved.get(), theirs.get());
    EXPECT_FALSE(ours);
}

#ifdef _WIN32
// A file renamed into place (as a window publishes its session file) is still held for a moment by
// the renaming process, with the right to delete it; reading it then must not fail for sharing.
TEST(RegularFiles, OpensAFileThatAnotherProcessHoldsForRenaming) {
    TempDir dir;
    writeFile(dir / "812.json", "{}");
    const HANDLE renamer = ::CreateFileW((dir / "812.json").c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(renamer, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(platform::isReadableRegularFile(dir / "812.json"));
    platform::InputFile in = platform::openRegularFile(dir / "812.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "{}");
    in.close();
    ::CloseHandle(renamer);
}
#endif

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

// Copy tools keep a file's modification time, and a replacement may have its size: the stamp
// still tells the file that is there now from the one that was.
TEST(FileStamp, TellsAFileReplacedWithTheSameSizeAndModificationTime) {
    TempDir dir;
    const fs::path file = dir / "scan.las";
    // A whole second, which every clock the C++ library sets and reads keeps.
    const fs::file_time_type kept = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now()) -
                                    std::chrono::hours(24);
    struct Case {
        const char* name;
        std::function<void()> replace;
    };
    const Case cases[] = {
        {"rewritten in place",
         [&] {
             EXPECT_TRUE(waitForTheFileClockToPass(file, dir / "probe")) << "the file system's clock stood still for 10 s";
             writeFile(file, "wxyz");
         }},
        {"renamed over", [&] {
             writeFile(dir / "new.las", "wxyz");
             fs::rename(dir / "new.las", file);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        writeFile(file, "abcd");
        fs::last_write_time(file, kept);
        const platform::FileStamp before = platform::fileStamp(file);
        EXPECT_EQ(before.size, 4u);
        EXPECT_EQ(platform::fileStamp(file), before) << "an untouched file keeps its stamp";
        c.replace();
        fs::last_write_time(file, kept);
        const platform::FileStamp after = platform::fileStamp(file);
        EXPECT_EQ(after.size, before.size);
        EXPECT_EQ(after.modified, before.modified);
        EXPECT_NE(after, before);
    }
    EXPECT_THROW(platform::fileStamp(dir / "none.las"), fs::filesystem_error);
}

#ifndef _WIN32
// The C++ library of the Windows build keeps whole seconds only, which is why the stamp reads the
// times itself; here the library can set a time to the nanosecond to check against.
TEST(FileStamp, ReadsTheModificationTimeToTheNanosecond) {
    TempDir dir;
    writeFile(dir / "scan.las", "abcd");
    const fs::file_time_type written = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now()) +
                                       std::chrono::nanoseconds(123456789);
    fs::last_write_time(dir / "scan.las", written);
    const auto sinceEpoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    EXPECT_EQ(platform::fileStamp(dir / "scan.las").modified,
              std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count());
}
#endif

} // namespace
