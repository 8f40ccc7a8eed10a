/*
 * Tests how session files are discovered, how one is selected, and where the default session
 * directory lies. Discovery tests write records named by the pid of a live child process into
 * fresh temporary directories. They then check which records discoverSessions lists, varying the
 * file name, pid type and width, pipe name, file size, entry count, file system errors, vanished
 * entries and hostile files. Selection tests check that selectSession picks the last record with
 * the pid and otherwise raises SESSION_NOT_FOUND. The directory test checks how LOCALAPPDATA is
 * read and where its length limit lies.
 */
#include "applink/applink.h"
#include "platform/system.h"

#include "test_support.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quelmar::mcp::discoverSessions;
using testing_support::SleepingChild;
using testing_support::TempDir;
using testing_support::writeFile;

// Builds a pipe name in the form discovery accepts: the fixed prefix, the pid, a hyphen and a
// tail. For example, pid 42 with the default tail gives a name ending in "selvox-mcp-42-a".
std::string pipeName(unsigned pid, const std::string& tail = "a") {
    return "\\\\.\\pipe\\selvox-mcp-" + std::to_string(pid) + "-" + tail;
}

json session(unsigned pid, const std::string& pipe) { return json{{"pid", pid}, {"pipe", pipe}}; }

void writeSession(const fs::path& file, const json& content) { writeFile(file, content.dump()); }

// at() throws if a listed record has no "pid", so a malformed result fails the test loudly.
std::vector<unsigned> listedPids(const json& sessions) {
    std::vector<unsigned> pids;
    for (const json& record : sessions)
        pids.push_back(record.at("pid").get<unsigned>());
    return pids;
}

TEST(SessionDiscovery, MissingDirectoryListsNothing) {
    TempDir dir;
    EXPECT_EQ(discoverSessions(dir / "absent"), json::array());
}

TEST(SessionDiscovery, ListsALiveWindowUntilItExits) {
    TempDir dir;
    SleepingChild window;
    const json record = {{"pid", window.pid()}, {"pipe", pipeName(window.pid(), "b")},
                         {"title", "Survey – Selvox"}, {"version", "1.7.7"}};
    writeSession(dir / (std::to_string(window.pid()) + ".json"), record);

    // The record carries title and version beyond pid and pipe, and the listing must return it
    // unchanged.
    EXPECT_EQ(discoverSessions(dir.path()), json::array({record})) << "extra members are kept";
    // The child is killed but not yet reaped, so its process entry still exists; discovery must
    // already drop it.
    window.killWithoutReaping();
    EXPECT_EQ(discoverSessions(dir.path()), json::array());
    window.reap();
    EXPECT_EQ(discoverSessions(dir.path()), json::array());
}

TEST(SessionDiscovery, SkipsFilesThatDoNotDescribeTheirWindow) {
    SleepingChild window;
    const unsigned pid = window.pid();
    const std::string name = std::to_string(pid);
    struct Case {
        std::string file;
        std::string content;
        bool listed;
    };
    const std::string prefix = "\\\\.\\pipe\\selvox-mcp-" + name + "-";
    // The cases accept the bare prefix with an empty tail and a prefix with a tail. The file name
    // must be the decimal pid, with no leading zero or other character, and a lowercase .json. The
    // pid inside must equal the file's and be a number; a fractional one such as pid+0.75 is still
    // listed. The pipe must match the prefix case-sensitively, followed by exactly the pid and a
    // hyphen. Non-objects, trailing text and truncated JSON are skipped.
    const std::vector<Case> cases = {
        {name + ".json", session(pid, prefix).dump(), true},
        {name + ".json", session(pid, prefix + "x").dump(), true},
        {name + ".JSON", session(pid, prefix + "x").dump(), false},
        {"0" + name + ".json", session(pid, prefix + "x").dump(), false},
        {"x" + name + ".json", session(pid, prefix + "x").dump(), false},
        {name + ".json", session(pid + 1, pipeName(pid + 1)).dump(), false},
        {name + ".json", session(pid, "\\\\.\\PIPE\\selvox-mcp-" + name + "-x").dump(), false},
        {name + ".json", session(pid, "\\\\.\\pipe\\selvox-mcp-" + name + "1-x").dump(), false},
        {name + ".json", session(pid, "\\\\.\\pipe\\selvox-mcp-" + name).dump(), false},
        {name + ".json", json{{"pid", name}, {"pipe", prefix}}.dump(), false},
        {name + ".json", json{{"pid", true}, {"pipe", prefix}}.dump(), false},
        {name + ".json", json{{"pid", pid}, {"pipe", 7}}.dump(), false},
        {name + ".json", json{{"pipe", prefix}}.dump(), false},
        {name + ".json", json::array({pid, prefix}).dump(), false},
        {name + ".json", session(pid, prefix).dump() + " // note", false},
        {name + ".json", "{\"pid\": " + name + ", \"pipe\": ", false},
        {name + ".json", json{{"pid", pid + 0.75}, {"pipe", prefix}}.dump(), true},
        // A pid beyond 32 bits names no window, not the window its low 32 bits would name.
        {name + ".json", json{{"pid", std::uint64_t{pid} + 4294967296u}, {"pipe", prefix}}.dump(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " " + c.content);
        // Each case gets a fresh directory, so only its one file is seen.
        TempDir dir;
        writeFile(dir / c.file, c.content);
        EXPECT_EQ(discoverSessions(dir.path()).size(), c.listed ? 1u : 0u);
    }
}

TEST(SessionDiscovery, ReadsFilesUpTo64KiB) {
    SleepingChild window;
    const std::string text = session(window.pid(), pipeName(window.pid())).dump();
    // The record is padded with trailing spaces, which JSON allows, to exactly 65536 bytes
    // (listed) and 65537 bytes (skipped). Only the size decides the outcome.
    for (const auto& [size, listed] : {std::pair{65536u, true}, std::pair{65537u, false}}) {
        SCOPED_TRACE(size);
        TempDir dir;
        writeFile(dir / (std::to_string(window.pid()) + ".json"), text + std::string(size - text.size(), ' '));
        EXPECT_EQ(discoverSessions(dir.path()).size(), listed ? 1u : 0u);
    }
}

TEST(SessionDiscovery, ExaminesOnlyTheFirst256Entries) {
    TempDir dir;
    std::vector<std::unique_ptr<SleepingChild>> windows;
    // Twelve real sessions plus 288 junk directories make 300 entries, more than the 256 examined.
    for (int i = 0; i < 12; ++i) {
        windows.push_back(std::make_unique<SleepingChild>());
        const unsigned pid = windows.back()->pid();
        writeSession(dir / (std::to_string(pid) + ".json"), session(pid, pipeName(pid)));
    }
    for (int i = 0; i < 288; ++i)
        fs::create_directory(dir / ("junk-" + std::to_string(i)));

    // The expected set mirrors the first 256 entries in directory_iterator order. The test relies
    // on discoverSessions walking the directory in that same order.
    std::set<unsigned> expected;
    int position = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
        // The post-increment breaks on reaching position 256, after positions 0 to 255, which is
        // exactly 256 entries.
        if (position++ == 256)
            break;
        if (entry.path().extension() == ".json")
            expected.insert(static_cast<unsigned>(std::stoul(entry.path().stem().string())));
    }
    const std::vector<unsigned> listed = listedPids(discoverSessions(dir.path()));
    EXPECT_EQ(std::set<unsigned>(listed.begin(), listed.end()), expected);
    // Comparing the size as well as the set catches a pid that is listed twice.
    EXPECT_EQ(listed.size(), expected.size());
}

TEST(SessionDiscovery, FileSystemFailuresNameTheOperation) {
#ifdef _WIN32
    GTEST_SKIP() << "needs symbolic links, which Windows grants only to administrators";
#endif
    TempDir dir;
    // A regular file passed as the directory makes the iterator constructor fail, and the message
    // must name that operation.
    writeFile(dir / "plain", "not a directory");
    try {
        discoverSessions(dir / "plain");
        FAIL() << "no exception";
    } catch (const fs::filesystem_error& error) {
        EXPECT_NE(std::string(error.what()).find("directory_iterator::directory_iterator"), std::string::npos)
            << error.what();
    }

    fs::create_directory(dir / "loop");
    // The link names itself by a relative path, so resolving it loops. The status call on it
    // fails, and the error must propagate naming directory_entry::status.
    fs::create_symlink("1.json", dir / "loop" / "1.json");
    try {
        discoverSessions(dir / "loop");
        FAIL() << "no exception";
    } catch (const fs::filesystem_error& error) {
        EXPECT_NE(std::string(error.what()).find("directory_entry::status"), std::string::npos) << error.what();
    }
}

TEST(SessionDiscovery, AnEntryGoneBeforeItIsExaminedIsSkipped) {
#ifdef _WIN32
    GTEST_SKIP() << "needs symbolic links, which Windows grants only to administrators";
#endif
    // A window that closes while the directory is read takes its file away between the listing
    // and the look at the entry; a link to nothing stands for that moment.
    TempDir dir;
    SleepingChild window;
    const json record = session(window.pid(), pipeName(window.pid()));
    writeSession(dir / (std::to_string(window.pid()) + ".json"), record);
    // A dangling link fails its status check with not-found rather than a loop. Discovery skips it
    // instead of throwing, and still lists the real record.
    fs::create_symlink(dir / "closed.json", dir / "1.json");
    EXPECT_EQ(discoverSessions(dir.path()), json::array({record}));
}

TEST(SessionSelection, TheLastRecordWithThePidWins) {
    const json sessions = {{{"pid", 5}, {"pipe", "first"}}, {{"pid", 7}, {"pipe", "other"}},
                           {{"pid", 5}, {"pipe", "second"}}};
    // Later duplicates override earlier ones for pid 5, while pid 7 is unaffected.
    EXPECT_EQ(quelmar::mcp::selectSession(sessions, 5).at("pipe"), "second");
    EXPECT_EQ(quelmar::mcp::selectSession(sessions, 7).at("pipe"), "other");
}

TEST(SessionSelection, AMissingWindowIsSessionNotFound) {
    try {
        quelmar::mcp::selectSession(json::array(), 812);
        FAIL() << "no exception";
    } catch (const quelmar::mcp::Error& error) {
        EXPECT_EQ(error.code(), "SESSION_NOT_FOUND");
        EXPECT_STREQ(error.what(), "Selected Selvox window is no longer available. Refresh selvox_sessions "
                                   "and select a running window.");
        // The details carry the requested pid under session_pid.
        EXPECT_EQ(error.details(), (json{{"session_pid", 812}}));
    }
}

// Restores LOCALAPPDATA when the test ends.
class LocalAppData {
public:
    // Captures the current value, or no value when the variable is unset, before the test changes
    // it.
    LocalAppData() : saved_(platform::environmentVariable("LOCALAPPDATA")) {}
    ~LocalAppData() { testing_support::setEnvironment("LOCALAPPDATA", saved_); }

private:
    std::optional<std::string> saved_;
};

TEST(DefaultSessionDirectory, IsBelowLocalAppData) {
    LocalAppData restore;
    ASSERT_TRUE(testing_support::setEnvironment("LOCALAPPDATA", "/home/ana/AppData/Local"));
    // The result is LOCALAPPDATA joined with Selvox/mcp.
    EXPECT_EQ(quelmar::mcp::defaultSessionDirectory(), fs::path("/home/ana/AppData/Local/Selvox/mcp"));
    // The limit counts characters as the system's wide strings do (a character beyond U+FFFF
    // takes two), not the bytes of their UTF-8 form.
    std::string accented, astral;
    // 32767 copies of é take 65534 UTF-8 bytes but only 32767 UTF-16 units, which is exactly at
    // the limit.
    for (int i = 0; i < 32767; ++i)
        accented += "é";
    // Each of these characters takes four UTF-8 bytes and two UTF-16 units. 16383 of them give
    // 32766 units, and the trailing "a" brings the total to 32767.
    for (int i = 0; i < 16383; ++i)
        astral += "🏗";
    for (const std::string& value : {std::string(32767, 'a'), accented, astral + "a"}) {
        ASSERT_TRUE(testing_support::setEnvironment("LOCALAPPDATA", value));
        EXPECT_NO_THROW(quelmar::mcp::defaultSessionDirectory()) << value.size() << " bytes";
    }

    // These values must all throw: unset, empty, and one unit over the limit in each form (32768
    // ASCII characters, 32767 é plus one, and 16383 astral characters plus two).
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional(std::string(32768, 'a')),
          std::optional(accented + "a"), std::optional(astral + "ab")}) {
        // A value the system cannot hold (Windows refuses or shortens one over its limit) cannot
        // reach the program either.
        if (!testing_support::setEnvironment("LOCALAPPDATA", value) ||
            platform::environmentVariable("LOCALAPPDATA") != value)
            continue;
        try {
            quelmar::mcp::defaultSessionDirectory();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "LOCALAPPDATA is unavailable");
        }
    }
}

} // namespace

namespace {

// A session file written by anyone may be nested to exhaust the stack, or be a FIFO that an open
// would wait on; either is skipped like any other bad file, and the good one beside it is listed.
TEST(SessionDiscovery, HostileSessionFilesAreSkipped) {
    TempDir dir;
    SleepingChild good;
    SleepingChild deep;
    SleepingChild fifo;
    writeSession(dir / (std::to_string(good.pid()) + ".json"), session(good.pid(), pipeName(good.pid())));
    // The deep file starts as a valid record, then nests 32000 arrays under "x". The assertion
    // below keeps it within the 64 KiB read limit, so only the depth can cause a skip.
    std::string nested = "{\"pid\":" + std::to_string(deep.pid()) + ",\"pipe\":\"" + pipeName(deep.pid()) +
                         "\",\"x\":";
    nested.append(32000, '[');
    nested.append(32000, ']');
    nested += "}";
    ASSERT_LE(nested.size(), 65536u);
    writeFile(dir / (std::to_string(deep.pid()) + ".json"), nested);
    const fs::path fifoFile = dir / (std::to_string(fifo.pid()) + ".json");
    json found;
#ifdef _WIN32
    // No FIFO can sit among files on Windows; a folder under a session file's name is what can.
    fs::create_directory(fifoFile);
    EXPECT_NO_THROW(found = discoverSessions(dir.path()));
#else
    testing_support::makeFifo(fifoFile);
    // The call must return rather than wait on the FIFO, and must throw nothing.
    EXPECT_EQ(testing_support::failureUnlessBlocked(fifoFile, [&] { found = discoverSessions(dir.path()); }),
              "no failure");
#endif
    // Only the good window is listed; both hostile files are skipped.
    EXPECT_EQ(listedPids(found), std::vector<unsigned>{good.pid()});
}

} // namespace
