// One scan in metres from any point source, streamed through the scan writer's blocks: at most
// one block of points is held, whatever the size of the source.
#include "e57out/e57out.h"

#include "sources/sources.h"

#include <cmath>
#include <stdexcept>
#include <system_error>

namespace quelmar {

namespace {

// The sink handed to readPointSource: scales each point into metres and adds it to the scan.
PointSink normalizedPointSink(const double& scale, E57ScanWriter& scan) {
    return [&scale, &scan](const Point& point) {
        const double x = scale * point.x;
        const double y = scale * point.y;
        const double z = scale * point.z;
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
            throw std::runtime_error("Invalid normalized coordinate");
        scan.add(x, y, z, point.color);
    };
}

} // namespace

void normalizeE57(const std::filesystem::path& source, double scale, const std::filesystem::path& target) {
    if (!std::isfinite(scale) || !(scale > 0) || scale > 1000)
        throw std::runtime_error("Invalid normalization scale or existing output");
    std::error_code error;
    const bool exists = std::filesystem::exists(target, error);
    if (error)
        throw std::filesystem::filesystem_error("exists", target, error);
    if (exists)
        throw std::runtime_error("Invalid normalization scale or existing output");

    E57ScanWriter scan(target, "Selvox Bridge - metres");
    Progress progress;
    readPointSource(source, normalizedPointSink(scale, scan), progress);
    scan.finish();
    finalizeE57Pages(target, progress);
}

} // namespace quelmar
