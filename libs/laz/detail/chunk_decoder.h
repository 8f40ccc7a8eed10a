// Decodes the points of one chunk at a time: the first point stored raw, the others through the
// item decoders of the file's compressor.
#pragma once

#include "detail/las_file.h"

#include <memory>

namespace laz::detail {

class ChunkDecoder {
public:
    virtual ~ChunkDecoder() = default;
    // Reads what the chunk starts with; false when the bytes are not there.
    virtual bool begin(FileStream& in) = 0;
    // The next point of the chunk; false when decoding it ran past the chunk's bytes.
    virtual bool decode(Point& point) = 0;
};

std::unique_ptr<ChunkDecoder> makeChunkDecoder(const LasFile& file);

} // namespace laz::detail
