// The chunks of one walk over a cloud, decoded ahead of it on a second thread and handed out in
// the index's order.
#pragma once

#include "storage/detail/cloud_index.h"

#include <condition_variable>
#include <exception>
#include <optional>
#include <thread>

namespace quelmar {

// How many rows may be decoded ahead of the one the walk waits for. Each holds at most two
// decoded chunks (2.6 MB each), so this is what bounds the walk's memory.
inline constexpr std::size_t kChunksAhead = 4;

// What decoding a row needs besides the row. The pool locks itself; the cache and the reader are
// used by the calling thread only.
struct ChunkWork {
    const std::filesystem::path& directory;
    const std::vector<PointOperation>& operations;
    const BatchFinish& finish;
    const Progress& progress;
    BufferPool& pool;
    ChunkCache& cache;
    ChunkReader& reader;
};

// A pull-style source of a walk's batches: each row's chunk read, checked, edited and finished,
// owned by whoever holds it, in row order. Worker threads decode rows ahead; the calling thread
// decodes rows too while it waits for one, so both cores work when there are two. A failure is
// kept with its row and reported when the walk reaches that row, exactly where a walk on one
// thread would have reported it.
class ChunkStream {
public:
    // files: the `file` texts of the rows, in walk order.
    ChunkStream(const ChunkWork& work, std::vector<std::string> files, std::size_t workers);
    ~ChunkStream();
    ChunkStream(const ChunkStream&) = delete;
    ChunkStream& operator=(const ChunkStream&) = delete;

    // The next row's batch; null after the last row. Rethrows the row's own failure.
    Chunk next();

private:
    struct Row {
        std::string file;
        std::filesystem::path path; // empty when the row's file text is refused
        std::string key;
        bool readBefore = false; // an earlier row names the same file: taken from the cache
        bool readAgain = false;  // a later row names the same file: the cache keeps it
    };
    struct Decoded {
        bool ready = false;
        Chunk batch;
        Chunk chunk; // the chunk as stored, for the cache, when the file is read again later
        std::exception_ptr failure;
    };

    void plan(std::vector<std::string> files);
    void close() noexcept;
    bool claimable() const noexcept;
    std::optional<std::size_t> claim() noexcept;
    Decoded decode(std::size_t row, ChunkReader& reader) const noexcept;
    void store(std::size_t row, Decoded decoded) noexcept;
    Chunk finishedCopy(const Chunk& chunk) const;
    void finishInPlace(PointArray& points) const;
    void runWorker(ChunkReader& reader) noexcept;

    ChunkWork work_;
    std::vector<Row> rows_;
    std::vector<Decoded> window_; // row r waits in window_[r % kChunksAhead]

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t claimed_ = 0;   // rows below this are taken by a thread or left to the walk
    std::size_t delivered_ = 0; // rows below this have been handed out
    std::size_t end_ = 0;       // no row from here on is decoded: the rows, or up to a failed one
    bool closing_ = false;

    std::vector<ChunkReader> readers_; // one per worker
    std::vector<std::thread> workers_;
};

} // namespace quelmar
