// The project file, its database and the list of its clouds.
#include "platform/files.h"
#include "platform/text.h"
#include "platform/system.h"
#include "storage/detail/sqlite.h"
#include "storage/storage.h"

#include <cmath>
#include <fstream>
#include <stdexcept>

namespace quelmar {
namespace {

// The exact text the first line of a project file must hold; it is 17 characters, so
// hasProjectMagic reads at most 18.
constexpr std::string_view kProjectMagic = "QUELMAR_PROJECT 1";

// Exactly 32 lowercase hexadecimal digits. An uppercase digit or any other length fails, so an id
// that passes can hold no path separator or dot when cloudDirectory joins it to a path.
bool isCloudId(std::string_view id) {
    return id.size() == 32 &&
           id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Reads at most one byte more than the magic, so a project file without a line break, or with
// a huge first line, costs nothing extra.
bool hasProjectMagic(const std::filesystem::path& path) {
    platform::InputFile in = platform::openRegularFile(path);
    std::string line;
    char c = 0;
    // The loop stops at a line break, at end of file, or once the line is one character longer
    // than the magic. "QUELMAR_PROJECT 12" is read as 18 characters and does not match, and a line
    // ending in "\r\n" keeps the '\r' and fails too.
    while (line.size() <= kProjectMagic.size() && in.get(c) && c != '\n')
        line.push_back(c);
    return line == kProjectMagic;
}

// Finiteness is checked first because an infinite bound would still pass the ordering tests. Equal
// minimum and maximum are accepted, but a zero count is not.
bool isValidCloud(const Cloud& cloud) {
    const double bounds[] = {cloud.minx, cloud.miny, cloud.minz, cloud.maxx, cloud.maxy, cloud.maxz};
    for (double value : bounds)
        if (!std::isfinite(value))
            return false;
    return isCloudId(cloud.id) && cloud.count != 0 && cloud.minx <= cloud.maxx &&
           cloud.miny <= cloud.maxy && cloud.minz <= cloud.maxz;
}

} // namespace

// The data directory is derived from the file name: "/work/site.qproj" gives "/work/site_data".
// The magic is checked before the database is looked for. The database is then opened read-write,
// and its user_version must be exactly 1; no result row also fails this test.
Project openProject(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error)
        platform::throwFileSystemError("absolute", path, error);

    std::filesystem::path dataDirectory = absolute.parent_path();
    dataDirectory /= absolute.stem();
    dataDirectory += "_data";

    if (!hasProjectMagic(absolute))
        throw std::runtime_error("Unsupported or damaged Quelmar project");
    const std::filesystem::path databasePath = dataDirectory / "database.sqlite";
    // With the error-code overload, a failing check returns false instead of throwing, and reports
    // the same missing directory.
    if (!std::filesystem::exists(databasePath, error))
        throw std::runtime_error("Project data directory is missing");

    // Once the project owns the connection, a throw from the version check closes it as the
    // project is destroyed.
    Project project{std::move(absolute), std::move(dataDirectory), openDatabase(databasePath, false)};
    if (detail::userVersion(project.database.get()) != 1)
        throw std::runtime_error("Unsupported project database version");
    return project;
}

std::vector<Cloud> listClouds(const Project& project) {
    // Columns are read by position: id, name, count, then minx, miny, minz, maxx, maxy, maxz.
    // Fewer than nine columns is rejected, and any extra ones are ignored.
    detail::Statement rows(project.database.get(), "SELECT * FROM clouds ORDER BY rowid");
    std::vector<Cloud> clouds;
    while (rows.step()) {
        if (rows.columns() < 9)
            throw std::runtime_error("Invalid cloud metadata");
        // The count is read signed so that a negative value can be refused before the unsigned
        // cast.
        const std::int64_t count = rows.integer(2);
        Cloud cloud{rows.text(0), rows.text(1), static_cast<std::uint64_t>(count),
                    rows.real(3),  rows.real(4),  rows.real(5),
                    rows.real(6),  rows.real(7),  rows.real(8)};
        // A negative count would turn into a huge unsigned one; it is as broken as a zero.
        if (count < 0 || !isValidCloud(cloud))
            throw std::runtime_error("Invalid cloud metadata");
        clouds.push_back(std::move(cloud));
    }
    return clouds;
}

std::filesystem::path cloudDirectory(const Project& project, std::string_view cloudId) {
    if (!isCloudId(cloudId))
        throw std::runtime_error("Invalid cloud identifier");
    return project.dataDirectory / "clouds" / platform::pathFromUtf8(cloudId);
}

} // namespace quelmar
