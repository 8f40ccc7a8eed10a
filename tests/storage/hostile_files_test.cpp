// A project that Selvox (or anyone) may be rewriting can hold a FIFO or a device where a file
// belongs. Reading such a project fails with the message of a file that cannot be read, and never
// waits for a writer.
#include "storage/detail/cloud_index.h"
#include "storage_test_support.h"

#include <filesystem>
#include <sqlite3.h>

namespace {

using namespace storage_test;
namespace fs = std::filesystem;
using testing_support::failureUnlessBlocked;
using testing_support::makeFifo;

void replaceWithFifo(const fs::path& path) {
    fs::remove(path);
    makeFifo(path);
}

TEST(HostileProjectFiles, FifoInPlaceOfTheProjectFileIsADamagedProject) {
    TempDir dir;
    writeProject(dir, {qw::cloudOf(qw::cloudId(1), "A", distinctPoints(5))});
    replaceWithFifo(dir / "Site.qlm");
    EXPECT_EQ(failureUnlessBlocked(dir / "Site.qlm", [&] { quelmar::openProject(dir / "Site.qlm"); }),
              "Unsupported or damaged Quelmar project");
}

TEST(HostileProjectFiles, FifoInPlaceOfADatabaseFailsWithSqlitesOpenMessage) {
    TempDir dir;
    const qw::WrittenProject written = writeProject(dir, {qw::cloudOf(qw::cloudId(1), "A", distinctPoints(5))});
    const fs::path index = written.clouds[0].directory / "index.sqlite";
    replaceWithFifo(index);
    EXPECT_EQ(failureUnlessBlocked(index, [&] { quelmar::openCloudIndex(written.clouds[0].directory, 1 << 20); }),
              "unable to open database file");

    const fs::path database = dir / "Site_data" / "database.sqlite";
    replaceWithFifo(database);
    EXPECT_EQ(failureUnlessBlocked(database, [&] { quelmar::openProject(dir / "Site.qlm"); }),
              "unable to open database file");
}

// Between the check of a database and SQLite's own open by name, a FIFO may take the file's place.
// Once the bridge has opened a project, SQLite refuses a FIFO in that open instead of waiting.
TEST(HostileProjectFiles, SqliteRefusesAFifoTakingADatabasesPlaceAfterTheCheck) {
    TempDir dir;
    writeProject(dir, {qw::cloudOf(qw::cloudId(1), "A", distinctPoints(5))});
    (void)quelmar::openProject(dir / "Site.qlm");
    const fs::path fifo = dir / "swapped.sqlite";
    makeFifo(fifo);
    for (const int flags : {SQLITE_OPEN_READONLY, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE}) {
        SCOPED_TRACE(flags);
        EXPECT_EQ(failureUnlessBlocked(fifo,
                                       [&] {
                                           sqlite3* raw = nullptr;
                                           const int rc = sqlite3_open_v2(fifo.c_str(), &raw, flags, nullptr);
                                           const std::string message = sqlite3_errmsg(raw);
                                           sqlite3_close_v2(raw);
                                           if (rc != SQLITE_OK)
                                               throw std::runtime_error(message);
                                       }),
                  "unable to open database file");
    }
}

TEST(HostileProjectFiles, FifoInPlaceOfAChunkFileIsAnUnknownChunkFormat) {
    TempDir dir;
    qw::CloudSpec cloud = qw::cloudOf(qw::cloudId(1), "A", distinctPoints(20));
    cloud.chunkPoints = 7;
    writeProject(dir, {cloud});
    quelmar::Project project = quelmar::openProject(dir / "Site.qlm");
    const std::vector<quelmar::Cloud> clouds = quelmar::listClouds(project);
    ASSERT_EQ(clouds.size(), 1u);
    const fs::path chunk = quelmar::cloudDirectory(project, clouds[0].id) / "points" / "c000001.qpc";
    ASSERT_TRUE(fs::is_regular_file(chunk));
    replaceWithFifo(chunk);
    EXPECT_EQ(failureUnlessBlocked(chunk, [&] { visitBatches(project, clouds[0]); }), "Unknown chunk format");
}

} // namespace
