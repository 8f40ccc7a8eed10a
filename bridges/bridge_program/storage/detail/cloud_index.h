// A cloud's chunk index: its chunk files, a byte-bounded cache of decoded chunks, and the walk
// over the chunks that hold the cloud's points.
#pragma once

#include "point_core/point.h"
#include "storage/detail/point_operations.h"
#include "storage/storage.h"

#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct ZSTD_DCtx_s;

namespace quelmar {

inline constexpr std::uint32_t kMaxChunkPoints = 65536;
inline constexpr std::size_t kStoredPointSize = 40;

// Allocates without filling: a decoded chunk's points are written by the decompressor, so setting
// them to defaults first would only cost another pass over fresh memory. Point is an aggregate, so
// allocated storage holds Point objects from the start.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    template <class U>
    void construct(U*) noexcept {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using PointArray = std::vector<Point, UninitializedAllocator<Point>>;

// A decoded chunk: immutable, shared between the cache and its readers, so an evicted chunk stays
// valid for whoever still holds it.
using Chunk = std::shared_ptr<const PointArray>;

// Reads chunk files, reusing its decompression context and buffer from one chunk to the next.
class ChunkReader {
public:
    ChunkReader();
    ~ChunkReader();
    ChunkReader(ChunkReader&&) noexcept;
    ChunkReader& operator=(ChunkReader&&) noexcept;

    // Replaces the contents of points with the chunk's points, in file order.
    void read(const std::filesystem::path& path, PointArray& points);

private:
    struct FreeContext {
        void operator()(ZSTD_DCtx_s* context) const noexcept;
    };
    std::unique_ptr<ZSTD_DCtx_s, FreeContext> context_;
    std::vector<char> compressed_;
};

// The chunk's points in file order.
PointArray readChunk(const std::filesystem::path& path);

// Least-recently-used decoded chunks, at most `budget` bytes of them (40 bytes per point).
class ChunkCache {
public:
    explicit ChunkCache(std::size_t budget) : budget_(budget) {}

    Chunk lookup(const std::filesystem::path& path, ChunkReader& reader);

    std::size_t bytesInUse() const noexcept { return inUse_; }
    std::size_t entries() const noexcept { return entries_.size(); }

private:
    struct Entry {
        std::shared_ptr<PointArray> points;
        std::list<std::string>::iterator recency;
    };
    void evictLeastRecent();

    std::size_t budget_;
    std::size_t inUse_ = 0;
    std::list<std::string> recency_; // most recent first
    std::unordered_map<std::string, Entry> entries_;
    // An evicted chunk nobody else held; the next chunk is decoded into it.
    std::shared_ptr<PointArray> spare_;
};

class CloudIndex {
public:
    CloudIndex(std::filesystem::path cloudDirectory, std::size_t cacheBudget);

    // The decoded chunk of the file (a path inside the cloud directory), cached or freshly read.
    Chunk chunk(const std::filesystem::path& path) { return cache_.lookup(path, reader_); }

    // Calls the consumer once per point chunk (sample 0), ordered by node and file, with the
    // points that survive the operations; adds each batch's size to progress.done.
    void forEachChunk(const PointBatchConsumer& consumer, Progress& progress);

    const std::vector<PointOperation>& operations() const noexcept { return operations_; }
    const ChunkCache& cache() const noexcept { return cache_; }

private:
    std::filesystem::path directory_;
    Database database_;
    ChunkCache cache_;
    std::vector<PointOperation> operations_;
    ChunkReader reader_;
    std::vector<Point> filtered_;
};

CloudIndex openCloudIndex(const std::filesystem::path& cloudDirectory, std::size_t cacheBudget);

} // namespace quelmar
