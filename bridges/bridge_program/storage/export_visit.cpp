// The batched visit of a cloud's points with its edits and its displayed colours.
#include "storage/detail/cloud_index.h"
#include "storage/detail/display_color.h"
#include "storage/detail/export_visit.h"
#include "storage/storage.h"

namespace quelmar {
namespace {

constexpr std::size_t kExportCacheBudget = 64 * 1024 * 1024;

bool changesColors(const PointExportAppearance& look) {
    return look.enabled && (look.colorMode != 0 || look.brightness != 1.0f || look.contrast != 1.0f ||
                            look.gamma != 1.0f || look.invert);
}

} // namespace

void visitCloudExportPoints(const Project& project, const Cloud& cloud, const PointExportAppearance& appearance,
                            Progress& progress, const PointBatchConsumer& consumer, std::size_t workers) {
    CloudIndex index = openCloudIndex(cloudDirectory(project, cloud.id), kExportCacheBudget, workers);
    Progress inner;
    inner.stopToken = progress.stopToken;
    const auto handOn = [&](std::span<const Point> batch) {
        progress.throwIfCancelled();
        consumer(batch);
    };
    if (!changesColors(appearance)) {
        index.forEachChunk(handOn, inner);
        return;
    }
    // The colours are worked out with the decoding, on whichever thread decoded the chunk; the
    // tables they use are read-only once built.
    const Box box = appearance.referenceBox.value_or(
        Box{cloud.minx, cloud.miny, cloud.minz, cloud.maxx, cloud.maxy, cloud.maxz});
    const DisplayColors colors(box, appearance);
    index.forEachChunk(handOn, inner, [&colors](std::span<Point> batch) { colors.apply(batch); });
}

void visitCloudExportPoints(const Project& project, const Cloud& cloud, const PointExportAppearance& appearance,
                            Progress& progress, const PointBatchConsumer& consumer) {
    visitCloudExportPoints(project, cloud, appearance, progress, consumer, 1);
}

} // namespace quelmar
