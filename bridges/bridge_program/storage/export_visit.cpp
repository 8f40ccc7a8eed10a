// The batched visit of a cloud's points with its edits and its displayed colours.
#include "storage/detail/cloud_index.h"
#include "storage/detail/display_color.h"
#include "storage/storage.h"

namespace quelmar {
namespace {

constexpr std::size_t kExportCacheBudget = 64 * 1024 * 1024;

bool changesColors(const PointExportAppearance& look) {
    return look.enabled && (look.colorMode != 0 || look.brightness != 1.0f || look.contrast != 1.0f ||
                            look.gamma != 1.0f || look.invert);
}

} // namespace

void visitCloudExportPoints(Project& project, const Cloud& cloud, const PointExportAppearance& appearance,
                            Progress& progress, const PointBatchConsumer& consumer) {
    CloudIndex index = openCloudIndex(cloudDirectory(project, cloud.id), kExportCacheBudget);
    Progress inner;
    inner.stopToken = progress.stopToken;

    if (!changesColors(appearance)) {
        index.forEachChunk(
            [&](std::span<const Point> batch) {
                progress.throwIfCancelled();
                consumer(batch);
            },
            inner);
        return;
    }

    const Box box = appearance.referenceBox.value_or(
        Box{cloud.minx, cloud.miny, cloud.minz, cloud.maxx, cloud.maxy, cloud.maxz});
    const DisplayColors colors(box, appearance);
    std::vector<Point> scratch;
    scratch.reserve(kMaxChunkPoints);
    index.forEachChunk(
        [&](std::span<const Point> batch) {
            progress.throwIfCancelled();
            scratch.resize(batch.size());
            colors.apply(batch, scratch);
            consumer(scratch);
        },
        inner);
}

} // namespace quelmar
