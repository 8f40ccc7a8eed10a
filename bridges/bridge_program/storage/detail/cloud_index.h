// A cloud's chunk index: its chunk files, a byte-bounded cache of decoded chunks, and the walk
// over the chunks that hold the cloud's points.
#pragma once

#include "point_core/point.h"
#include "storage/detail/point_operations.h"
#include "storage/storage.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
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
    // Room for the largest chunk a file may hold, made on first use and not filled first: a
    // file's bytes overwrite it, and pages that no chunk reaches are never touched.
    std::unique_ptr<char[]> compressed_;
};

// The chunk's points in file order.
PointArray readChunk(const std::filesystem::path& path);

// Point arrays that go back where they came from when their last holder lets go of them, so that
// a walk reuses a few buffers instead of touching fresh memory for every chunk. Arrays come back
// from whichever thread held them last.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
public:
    // Keeps at most `keep` idle arrays; arrays beyond that are freed when they come back.
    static std::shared_ptr<BufferPool> create(std::size_t keep);

    // An empty array with room for a whole chunk; it returns to the pool with its last holder.
    std::shared_ptr<PointArray> take();

    // Arrays waiting to be taken again.
    std::size_t idle();

private:
    explicit BufferPool(std::size_t keep);
    void giveBack(PointArray* points) noexcept;

    std::mutex mutex_;
    std::vector<std::unique_ptr<PointArray>> idle_;
    std::size_t keep_;
};

// Least-recently-used decoded chunks, at most `budget` bytes of them (40 bytes per point). The
// key of a chunk is its file's full path in UTF-8.
class ChunkCache {
public:
    explicit ChunkCache(std::size_t budget) : budget_(budget) {}

    static std::string keyOf(const std::filesystem::path& path);

    // The cached chunk of the file, or else the file freshly read, kept if the budget allows.
    Chunk lookup(const std::filesystem::path& path, ChunkReader& reader);

    // The cached chunk, made the most recent; null when it is not cached.
    Chunk find(const std::string& key);

    // Keeps the chunk as the most recent one, evicting the least recent ones as the budget
    // requires; a chunk larger than the whole budget is not kept.
    void insert(std::string key, Chunk chunk);

    std::size_t bytesInUse() const noexcept { return inUse_; }
    std::size_t entries() const noexcept { return entries_.size(); }

private:
    struct Entry {
        Chunk points;
        std::list<std::string>::iterator recency;
    };
    void evictLeastRecent();

    std::size_t budget_;
    std::size_t inUse_ = 0;
    std::list<std::string> recency_; // most recent first
    std::unordered_map<std::string, Entry> entries_;
};

// Work done on every batch after the point operations (the visit's display colours), on
// whichever thread decoded the chunk; it must be safe to call from two threads at once.
using BatchFinish = std::function<void(std::span<Point>)>;

class CloudIndex {
public:
    // `workers` threads decode chunks ahead of the walk beside the calling thread, which decodes
    // too while it waits; with 0 the calling thread does all the work.
    CloudIndex(std::filesystem::path cloudDirectory, std::size_t cacheBudget, std::size_t workers = 1);

    // The decoded chunk of the file (a path inside the cloud directory), cached or freshly read.
    Chunk chunk(const std::filesystem::path& path) { return cache_.lookup(path, reader_); }

    // Calls the consumer once per point chunk (sample 0), ordered by node and file, on the calling
    // thread, with the points that survive the operations and have passed through finish; adds
    // each batch's size to progress.done. Chunks are decoded ahead, a few at a time; a chunk that
    // fails reports its failure when its turn comes, after the batches before it.
    void forEachChunk(const PointBatchConsumer& consumer, Progress& progress, const BatchFinish& finish = {});

    const std::vector<PointOperation>& operations() const noexcept { return operations_; }
    const ChunkCache& cache() const noexcept { return cache_; }

private:
    std::filesystem::path directory_;
    Database database_;
    ChunkCache cache_;
    std::vector<PointOperation> operations_;
    ChunkReader reader_;
    std::size_t workers_;
    std::shared_ptr<BufferPool> pool_;
};

CloudIndex openCloudIndex(const std::filesystem::path& cloudDirectory, std::size_t cacheBudget,
                          std::size_t workers = 1);

} // namespace quelmar
