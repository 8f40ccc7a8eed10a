// Writes Quelmar projects in the on-disk layout Selvox keeps: the project file, its data
// directory with "database.sqlite", and per cloud an "index.sqlite" with zstd chunk files and the
// recorded edits. Tests, benchmarks and the demo build their projects with it.
#pragma once

#include "point_core/point.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quelmar::writer {

// One row of "point_ops" or "point_selections": the kind and the thirteen parameters p1..p13.
struct OperationRow {
    std::int64_t kind = 0;
    std::array<double, 13> p{};
};

using Vec3 = std::array<double, 3>;

OperationRow slabCrop(const Vec3& origin, const Vec3& normal, double thickness);  // kind 1
OperationRow boxKeep(const Vec3& min, const Vec3& max);                           // kind 2
OperationRow boxRemove(const Vec3& min, const Vec3& max);                         // kind 3
OperationRow rigidTransform(const std::array<double, 9>& rotation, const Vec3& translation); // 4
OperationRow rotationAboutZ(double radians, const Vec3& translation);             // kind 4
OperationRow spherePaint(const Vec3& centre, double radius, std::uint32_t color); // kind 5
OperationRow boxPaint(const Vec3& min, const Vec3& max, std::uint32_t color);     // kind 6

// Packed colour as stored: red in the low byte, alpha in the high byte.
constexpr std::uint32_t rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    return std::uint32_t{r} | std::uint32_t{g} << 8 | std::uint32_t{b} << 16 | std::uint32_t{a} << 24;
}

// Synthetic points, uniformly spread in the box, made from a seed so that the same generator
// always gives the same cloud. Colours follow the height (a ramp) unless `color` fixes them.
struct Generator {
    std::uint64_t count = 0;
    Vec3 min{0, 0, 0};
    Vec3 max{10, 10, 3};
    std::uint64_t seed = 1;
    std::optional<std::uint32_t> color;   // every point gets this colour when set
    std::uint16_t maxIntensity = 65535;   // intensities are spread over 0..maxIntensity
    std::uint8_t classifications = 8;     // classifications are spread over 0..classifications-1
};

// Points made one at a time from their index, for clouds too large to hold at once; the same
// index must always give the same point.
struct PointSource {
    std::uint64_t count = 0;
    std::function<Point(std::uint64_t index)> pointAt;
};

struct CloudSpec {
    std::string id; // 32 lowercase hexadecimal digits (see cloudId)
    std::string name;
    std::vector<Point> points;          // the stored points, or
    std::optional<Generator> generator; // points generated on the fly (takes precedence), or
    std::optional<PointSource> source;  // points made by the caller on the fly

    // Edits. A present vector creates the table, even when empty; an absent one leaves it out.
    std::optional<std::vector<OperationRow>> pointOps;
    std::optional<std::vector<OperationRow>> pointSelections;

    std::uint32_t chunkPoints = 65536; // points per chunk file, 1..65536
    int indexVersion = 4;              // PRAGMA user_version of index.sqlite
    int zstdLevel = 0;                 // 0 chooses by size: 3 for small clouds, 1 for large ones
    bool sampleChunks = true;          // also write "sample" 1 chunks, as Selvox does
    bool shuffledRows = true;          // insert chunk rows out of index order

    // Metadata written to "clouds" instead of the values the writer derives (count and bounds
    // of the points that survive the edits). Lets tests write broken rows.
    std::optional<std::uint64_t> countOverride;
    std::optional<std::array<double, 6>> boundsOverride; // minx, miny, minz, maxx, maxy, maxz
};

struct ProjectSpec {
    std::filesystem::path projectFile; // e.g. /tmp/x/Site.qlm; its data directory is Site_data
    std::vector<CloudSpec> clouds;
    int databaseVersion = 1; // PRAGMA user_version of database.sqlite
};

// What a written cloud looks like to a reader: the row of "clouds".
struct WrittenCloud {
    std::string id;
    std::string name;
    std::uint64_t count = 0;
    std::array<double, 6> bounds{}; // minx, miny, minz, maxx, maxy, maxz
    std::filesystem::path directory;
    std::uint64_t storedPoints = 0; // points in the sample-0 chunk files, before the edits
    std::uint64_t chunkFiles = 0;   // sample-0 chunk files
};

struct WrittenProject {
    std::filesystem::path projectFile;
    std::filesystem::path dataDirectory;
    std::vector<WrittenCloud> clouds;
};

// A cloud of the given points, or of generated ones, with every other setting at its default.
CloudSpec cloudOf(std::string id, std::string name, std::vector<Point> points);
CloudSpec generatedCloud(std::string id, std::string name, const Generator& generator);

// A generator of count points in the box, with the other settings at their defaults.
Generator generator(std::uint64_t count, const Vec3& min, const Vec3& max, std::uint64_t seed = 1);

// Creates the project; fails when it exists already.
WrittenProject writeProject(const ProjectSpec& plan);

// The n-th cloud identifier of a writer: 32 lowercase hexadecimal digits derived from n.
std::string cloudId(std::uint64_t n);

// Records an edit on a cloud of an existing project, as Selvox does when the user edits it:
// appends the row to the cloud's "point_ops" (creating the table when needed) and, when the edit
// changes which points survive or where they are, rewrites the cloud's count and bounds.
// Returns the cloud's new metadata.
WrittenCloud appendPointOperation(const std::filesystem::path& projectFile, const std::string& cloudId,
                                  const OperationRow& operation);

// Takes the cloud's last paint back, as Selvox's undo does: its "point_ops" row is deleted.
void undoLastPaint(const std::filesystem::path& projectFile, const std::string& cloudId);

// Writes one chunk file: "QPC1", the point count, the compressed length and one zstd frame.
void writeChunkFile(const std::filesystem::path& path, const std::vector<Point>& points, int zstdLevel = 3);

} // namespace quelmar::writer
