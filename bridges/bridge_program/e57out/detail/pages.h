// Page rewriting with its read-ahead made explicit, for tests.
#pragma once

#include "point_core/point.h"

#include <cstddef>
#include <filesystem>

namespace quelmar {

// finalizeE57Pages reads each section's move this many pieces ahead of its writing, on a second thread.
inline constexpr std::size_t kMovePiecesAhead = 2;

// finalizeE57Pages with the read-ahead given: 0 reads every piece on the calling thread just
// before writing it, so that the order of the pieces alone decides what is read.
void finalizeE57Pages(const std::filesystem::path& path, Progress& progress, std::size_t movePiecesAhead);

} // namespace quelmar
