// Decodes the points of one chunk at a time: the first point stored raw, the others through the
// item decoders of the file's compressor.
#pragma once

#include "laz/detail/las_file.h"

#include <cstddef>
#include <memory>
#include <span>

namespace laz::detail {

class ChunkDecoder {
public:
    virtual ~ChunkDecoder() = default;
    // Reads what the chunk starts with; false when the bytes are not there.
    virtual bool begin(FileStream& in) = 0;
    // The next points of the chunk, as many as fit: the count decoded before the first whose
    // decoding ran past the chunk's bytes, so all of them unless the chunk is cut or damaged.
    virtual std::size_t decode(std::span<Point> points) = 0;
};

std::unique_ptr<ChunkDecoder> makeChunkDecoder(const LasFile& file);

} // namespace laz::detail
