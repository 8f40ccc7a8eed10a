// The export visit with a chosen number of decoding threads beside the calling one; the public
// visit uses one. With 0 everything runs on the calling thread, which the tests compare against.
#pragma once

#include "storage/storage.h"

#include <cstddef>

namespace quelmar {

void visitCloudExportPoints(const Project& project, const Cloud& cloud, const PointExportAppearance& appearance,
                            Progress& progress, const PointBatchConsumer& consumer, std::size_t workers);

} // namespace quelmar
