// Read-only access to a Quelmar project on disk: the project file and database, the list of its
// clouds, and the visit that streams a cloud's points with its recorded edits and the colours
// Selvox displays for them.
#pragma once

#include "point_core/point.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace quelmar {

struct SqliteClose {
    void operator()(sqlite3* db) const noexcept;
};
using Database = std::unique_ptr<sqlite3, SqliteClose>;

// An open project. It owns its database connection for its whole life and is not copyable.
struct Project {
    std::filesystem::path path;          // absolute path of the project file
    std::filesystem::path dataDirectory; // "<name without extension>_data" beside it
    Database database;
};

// One row of the project's "clouds" table.
struct Cloud {
    std::string id; // 32 lowercase hexadecimal digits
    std::string name;
    std::uint64_t count = 0;
    double minx = 0;
    double miny = 0;
    double minz = 0;
    double maxx = 0;
    double maxy = 0;
    double maxz = 0;
};

Project openProject(const std::filesystem::path& path);

// Every cloud of the project, in row order; fails with "Invalid cloud metadata" when a row is
// not a valid cloud.
std::vector<Cloud> listClouds(const Project& project);

// "<data directory>/clouds/<id>"; fails with "Invalid cloud identifier" for a malformed id.
std::filesystem::path cloudDirectory(const Project& project, std::string_view cloudId);

// A metadata-only description of a cloud's edit state: its recorded point operations (or crop
// selections) and the rows of its chunk index. It changes whenever the user edits the cloud in
// Selvox, even when the edit keeps its point count and bounds (a paint). Reads the cloud's
// index.sqlite only; the cost does not depend on the number of points.
nlohmann::json cloudEditState(const Project& project, const Cloud& cloud);

// The box whose z range the elevation colour modes use.
struct Box {
    double minx = 0;
    double miny = 0;
    double minz = 0;
    double maxx = 0;
    double maxy = 0;
    double maxz = 0;
};

// Display-colour settings of an export. The defaults leave every stored colour unchanged.
struct PointExportAppearance {
    bool enabled = true;
    std::int32_t colorMode = 0; // 0 stored, 1 intensity, 2 elevation, 3 classification,
                                // 4 luminance, 5 inverted, 6 elevation ramp, 7 elevation heat,
                                // 8 intensity heat, 9 uniform
    float brightness = 1.0f;
    float contrast = 1.0f;
    float gamma = 1.0f;
    bool invert = false;
    std::array<float, 4> uniform{1.0f, 0.745f, 0.055f, 1.0f}; // red, green, blue, alpha in 0..1
    std::optional<Box> referenceBox; // without it, the cloud's own bounding box serves
};

// The displayed colour of one point: red, green and blue in the low three bytes, the point's
// alpha byte kept.
std::uint32_t displayColor(const Point& point, const Box& box, const PointExportAppearance& appearance);

// Receives one batch of points; the span is valid only during the call.
using PointBatchConsumer = std::function<void(std::span<const Point>)>;

// Delivers every point of the cloud once, in storage order, one batch per stored chunk, with the
// cloud's recorded edits applied and its displayed colour in `color`. The caller's progress
// counters are left unchanged; its stop token is honoured between chunks.
void visitCloudExportPoints(const Project& project, const Cloud& cloud,
                            const PointExportAppearance& appearance, Progress& progress,
                            const PointBatchConsumer& consumer);

} // namespace quelmar
