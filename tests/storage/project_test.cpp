/*
 * Checks how a project is opened, how its clouds are listed and how a cloud's folder is resolved.
 * Each test has the writer make a fresh project in a temporary directory. Most tests then damage
 * one thing, such as the project file's first line, the database version or a single row. They
 * then compare the exact exception message that errorOf returns. A project opened before its
 * clouds table is dropped still fails in listClouds, so the listing reads the database on each
 * call, not at open time.
 */
#include "storage_test_support.h"
#include "storage/detail/sqlite.h"

#include <cmath>
#include <filesystem>

namespace {

using namespace storage_test;
namespace fs = std::filesystem;

// Two clouds with ids 1 and 2; the second has a non-ASCII name and two points that share z = 3, so
// it is flat. The writer's result holds the ids, names, counts and bounds that the reader must
// report.
qw::WrittenProject twoCloudProject(const TempDir& dir) {
    return writeProject(dir, {qw::cloudOf(qw::cloudId(1), "Scan A", distinctPoints(20)),
                              qw::cloudOf(qw::cloudId(2), "Scan B – č", {point(1, 2, 3), point(4, 5, 3)})});
}

// The listing must follow the order in which the clouds were given to the writer, since index i is
// compared with written.clouds[i].
TEST(Project, OpensAndListsCloudsInRowOrder) {
    TempDir dir;
    const qw::WrittenProject written = twoCloudProject(dir);
    // The data directory sits beside the project file, named after its stem plus "_data".
    quelmar::Project project = quelmar::openProject(dir / "Site.qlm");
    EXPECT_EQ(project.path, dir / "Site.qlm");
    EXPECT_EQ(project.dataDirectory, dir / "Site_data");

    const std::vector<quelmar::Cloud> clouds = quelmar::listClouds(project);
    ASSERT_EQ(clouds.size(), 2u);
    for (std::size_t i = 0; i < clouds.size(); ++i) {
        const qw::WrittenCloud& w = written.clouds[i];
        EXPECT_EQ(clouds[i].id, w.id);
        EXPECT_EQ(clouds[i].name, w.name);
        EXPECT_EQ(clouds[i].count, w.count);
        const double bounds[] = {clouds[i].minx, clouds[i].miny, clouds[i].minz,
                                 clouds[i].maxx, clouds[i].maxy, clouds[i].maxz};
        // The six bounds are min x, y, z and then max x, y, z, compared with exact equality, so
        // the reader must return the stored doubles unchanged.
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(bounds[k], w.bounds[k]);
    }
    EXPECT_EQ(clouds[1].count, 2u);
    // Zero extent on an axis is accepted, while a minimum above its maximum is rejected.
    EXPECT_EQ(clouds[1].minz, clouds[1].maxz); // a flat cloud is valid
    // Only the cloud's id is appended to dataDirectory/clouds.
    EXPECT_EQ(quelmar::cloudDirectory(project, clouds[0].id), dir / "Site_data" / "clouds" / clouds[0].id);
}

TEST(Project, RelativePathIsMadeAbsolute) {
    TempDir dir;
    twoCloudProject(dir);
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    // The current directory is process-wide. errorOf catches anything openProject throws, so the
    // previous directory is always restored before the result is checked.
    const std::string error = errorOf([&] {
        quelmar::Project project = quelmar::openProject("Site.qlm");
        EXPECT_EQ(project.path, dir / "Site.qlm");
        EXPECT_EQ(project.dataDirectory, dir / "Site_data");
    });
    fs::current_path(previous);
    EXPECT_EQ(error, "<no exception>");
}

TEST(Project, APathThatCannotBeMadeAbsoluteIsAFileSystemError) {
    try {
        // An empty path must raise std::filesystem::filesystem_error mentioning "absolute", not
        // the project-format message.
        quelmar::openProject("");
        ADD_FAILURE() << "no exception";
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("absolute"), std::string::npos) << e.what();
    }
}

TEST(Project, FirstLineMustBeExactlyTheMagic) {
    struct Case {
        std::string content;
        bool accepted;
    };
    // The magic line is accepted when a newline or the end of the file follows it, and whatever
    // comes after that newline is ignored. A carriage return, a trailing space, another version,
    // lower case, a leading blank line or an empty file are refused.
    const Case cases[] = {
        {"QUELMAR_PROJECT 1\n", true},
        {"QUELMAR_PROJECT 1", true},
        {"QUELMAR_PROJECT 1\n{\"anything\": true}\n", true},
        {"QUELMAR_PROJECT 1\r\n", false},
        {"QUELMAR_PROJECT 1 \n", false},
        {"QUELMAR_PROJECT 2\n", false},
        {"QUELMAR_PROJECT 12\n", false},
        {"quelmar_project 1\n", false},
        {"\nQUELMAR_PROJECT 1\n", false},
        {"", false},
    };
    TempDir dir;
    twoCloudProject(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        // The same file is overwritten for each case, while the database from twoCloudProject
        // stays in place, so only the first line decides.
        testing_support::writeFile(dir / "Site.qlm", c.content);
        EXPECT_EQ(errorOf([&] { quelmar::openProject(dir / "Site.qlm"); }),
                  c.accepted ? "<no exception>" : "Unsupported or damaged Quelmar project");
    }
    // A missing file and a directory in place of the file give the same message as damaged
    // content.
    EXPECT_EQ(errorOf([&] { quelmar::openProject(dir / "Missing.qlm"); }),
              "Unsupported or damaged Quelmar project");
    EXPECT_EQ(errorOf([&] { quelmar::openProject(dir.path()); }), "Unsupported or damaged Quelmar project");
}

TEST(Project, DataDirectoryDropsOnlyTheLastExtension) {
    for (const std::string name : {"Site.old.x", "Site"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        qw::ProjectSpec plan;
        plan.projectFile = dir / name;
        plan.clouds = {qw::cloudOf(qw::cloudId(1), "A", {point(0, 0, 0)})};
        qw::writeProject(plan);
        // Worked example: "Site.old.x" loses only ".x", giving "Site.old_data"; "Site" has no
        // extension and gives "Site_data".
        const fs::path expected = dir / (name == "Site" ? "Site_data" : "Site.old_data");
        ASSERT_TRUE(fs::exists(expected / "database.sqlite"));
        EXPECT_EQ(quelmar::openProject(dir / name).dataDirectory, expected);
    }
}

TEST(Project, MissingOrBadDatabaseFails) {
    TempDir dir;
    twoCloudProject(dir);
    const fs::path database = dir / "Site_data" / "database.sqlite";

    // Both a newer version (2) and zero are refused.
    sql(database, "PRAGMA user_version=2");
    EXPECT_EQ(errorOf([&] { quelmar::openProject(dir / "Site.qlm"); }), "Unsupported project database version");
    sql(database, "PRAGMA user_version=0");
    EXPECT_EQ(errorOf([&] { quelmar::openProject(dir / "Site.qlm"); }), "Unsupported project database version");

    // With only the database file gone, the message still names the data directory.
    fs::remove(database);
    EXPECT_EQ(errorOf([&] { quelmar::openProject(dir / "Site.qlm"); }), "Project data directory is missing");

    // A page of non-database bytes lets SQLite's own message pass through unchanged.
    testing_support::writeFile(database, std::string(4096, 'x'));
    EXPECT_EQ(errorOf([&] { quelmar::openProject(dir / "Site.qlm"); }), "file is not a database");
}

TEST(Project, OpeningPutsTheDatabaseIntoWriteAheadLogMode) {
    TempDir dir;
    twoCloudProject(dir);
    const fs::path database = dir / "Site_data" / "database.sqlite";
    sql(database, "PRAGMA journal_mode=DELETE");
    ASSERT_EQ(sqlValue(database, "PRAGMA journal_mode"), "delete");
    { quelmar::Project project = quelmar::openProject(dir / "Site.qlm"); }
    EXPECT_EQ(sqlValue(database, "PRAGMA journal_mode"), "wal");
}

TEST(Project, EmptyCloudTableGivesNoClouds) {
    TempDir dir;
    writeProject(dir, {});
    quelmar::Project project = quelmar::openProject(dir / "Site.qlm");
    EXPECT_TRUE(quelmar::listClouds(project).empty());

    // Dropping the table after the open makes SQLite's own message surface from listClouds.
    sql(dir / "Site_data" / "database.sqlite", "DROP TABLE clouds");
    EXPECT_EQ(errorOf([&] { quelmar::listClouds(project); }), "no such table: clouds");
}

TEST(Project, AnyBrokenRowFailsTheWholeListing) {
    const std::string id = qw::cloudId(2);
    // Only row 2 is damaged each time, and row 1 stays valid. The id cases are changed case, one
    // character short, one too many, NULL, and a non-hex character at the right length. Counts of
    // 0 and -1 are refused, as is a minimum above its maximum even by 1e-9. 1e999 is out of range
    // for a double and becomes infinity in SQLite, so infinite bounds are refused too.
    const std::string updates[] = {
        "UPDATE clouds SET id=upper(id) WHERE rowid=2",
        "UPDATE clouds SET id=substr(id, 2) WHERE rowid=2",
        "UPDATE clouds SET id=id || '0' WHERE rowid=2",
        "UPDATE clouds SET id=NULL WHERE rowid=2",
        "UPDATE clouds SET id=substr(id, 2) || 'g' WHERE rowid=2",
        "UPDATE clouds SET count=0 WHERE rowid=2",
        "UPDATE clouds SET count=-1 WHERE rowid=2",
        "UPDATE clouds SET minx=maxx+1 WHERE rowid=2",
        "UPDATE clouds SET miny=maxy+1e-9 WHERE rowid=2",
        "UPDATE clouds SET minz=maxz+1 WHERE rowid=2",
        "UPDATE clouds SET maxz=1e999 WHERE rowid=2",
        "UPDATE clouds SET minx=-1e999 WHERE rowid=2",
    };
    for (const std::string& update : updates) {
        SCOPED_TRACE(update);
        // A fresh directory per case keeps the updates from piling up.
        TempDir dir;
        twoCloudProject(dir);
        sql(dir / "Site_data" / "database.sqlite", update);
        quelmar::Project project = quelmar::openProject(dir / "Site.qlm");
        EXPECT_EQ(errorOf([&] { quelmar::listClouds(project); }), "Invalid cloud metadata");
    }
}

TEST(Project, CloudDirectoryNeedsAWellFormedId) {
    TempDir dir;
    twoCloudProject(dir);
    quelmar::Project project = quelmar::openProject(dir / "Site.qlm");
    const std::string id = qw::cloudId(7);
    // Refused forms are empty, one character short, one too long, upper-case hex, a trailing slash
    // and a parent-directory step.
    const std::string bad[] = {"", id.substr(1), id + "a", "ABCDEF" + id.substr(6), id.substr(1) + "/",
                               "../" + id.substr(3)};
    for (const std::string& cloudId : bad) {
        SCOPED_TRACE(cloudId);
        EXPECT_EQ(errorOf([&] { quelmar::cloudDirectory(project, cloudId); }), "Invalid cloud identifier");
    }
    // Cloud 7 is not in the project, so cloudDirectory checks only the id's form, not that the
    // cloud exists.
    EXPECT_EQ(quelmar::cloudDirectory(project, id), dir / "Site_data/clouds" / id);
}

TEST(Database, ReadOnlyOpenOfAMissingFileFailsWithSqlitesMessage) {
    TempDir dir;
    // A read-only open of a missing file fails with SQLite's message, while a writable open
    // creates the file.
    EXPECT_EQ(errorOf([&] { quelmar::openDatabase(dir / "none.sqlite", true); }), "unable to open database file");
    quelmar::Database created = quelmar::openDatabase(dir / "new.sqlite", false);
    EXPECT_TRUE(fs::exists(dir / "new.sqlite"));
}

} // namespace
