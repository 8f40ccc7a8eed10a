// The chunks of one walk, decoded ahead on a second thread and handed out in the index's order.
#include "storage/detail/chunk_stream.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

namespace quelmar {
namespace {

// 20 KB of points: a block, the colour tables' busiest lines and the stack share the first-level cache.
constexpr std::size_t kFinishBlock = 512;

// A chunk row names a file inside the cloud directory. A row that would lead elsewhere (an
// absolute path, or one climbing out with "..") is refused rather than followed, and so is one
// with a NUL byte, which the system would cut short to a name other than the one checked here.
std::filesystem::path chunkPath(const std::filesystem::path& cloudDirectory, const std::string& file) {
    if (file.find('\0') != std::string::npos)
        throw std::runtime_error("Invalid chunk file path");
    const std::filesystem::path relative = std::filesystem::path(std::u8string(file.begin(), file.end())).lexically_normal();
    if (relative.empty() || relative.has_root_path() || relative.has_root_name() || *relative.begin() == "..")
        throw std::runtime_error("Invalid chunk file path");
    return cloudDirectory / relative;
}

} // namespace

ChunkStream::ChunkStream(const ChunkWork& work, std::vector<std::string> files, std::size_t workers)
    : work_(work), window_(kChunksAhead) {
    plan(std::move(files));
    end_ = rows_.size();
    // A worker only pays off when there is a chunk beyond the one the calling thread decodes.
    if (rows_.size() < 2)
        workers = 0;
    readers_.resize(workers);
    workers_.reserve(workers);
    try {
        for (ChunkReader& reader : readers_)
            workers_.emplace_back([this, &reader] { runWorker(reader); });
    } catch (...) {
        close();
        throw;
    }
}

ChunkStream::~ChunkStream() { close(); }

void ChunkStream::close() noexcept {
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    for (std::thread& worker : workers_)
        if (worker.joinable())
            worker.join();
}

// Rows that name the same file share one decoded chunk through the cache. Only those are cached:
// a chunk no later row asks for would only cost memory.
void ChunkStream::plan(std::vector<std::string> files) {
    rows_.resize(files.size());
    std::unordered_map<std::string, std::size_t> lastRow;
    for (std::size_t i = 0; i < files.size(); ++i) {
        Row& row = rows_[i];
        row.file = std::move(files[i]);
        try {
            row.path = chunkPath(work_.directory, row.file);
        } catch (const std::runtime_error&) {
            continue; // refused when its turn comes, after the rows before it
        }
        row.key = ChunkCache::keyOf(row.path);
        const auto [seen, first] = lastRow.try_emplace(row.key, i);
        if (!first) {
            row.readBefore = true;
            rows_[seen->second].readAgain = true;
            seen->second = i;
        }
    }
}

bool ChunkStream::claimable() const noexcept { return claimed_ < end_ && claimed_ < delivered_ + kChunksAhead; }

// The next row a thread may decode, if any within reach. Rows served from the cache are left to
// the walk itself, which meets them in order, after the row that put their chunk in the cache.
std::optional<std::size_t> ChunkStream::claim() noexcept {
    while (claimable()) {
        const std::size_t row = claimed_++;
        if (!rows_[row].readBefore)
            return row;
    }
    return std::nullopt;
}

ChunkStream::Decoded ChunkStream::decode(std::size_t index, ChunkReader& reader) const noexcept {
    Decoded decoded;
    decoded.ready = true;
    try {
        const Row& row = rows_[index];
        const std::filesystem::path path = row.path.empty() ? chunkPath(work_.directory, row.file) : row.path;
        std::shared_ptr<PointArray> points = work_.pool.take();
        reader.read(path, *points);
        if (row.readAgain) {
            decoded.chunk = std::move(points);
            decoded.batch = finishedCopy(decoded.chunk);
        } else {
            finishInPlace(*points);
            decoded.batch = std::move(points);
        }
    } catch (...) {
        decoded.failure = std::current_exception();
    }
    return decoded;
}

void ChunkStream::store(std::size_t row, Decoded decoded) noexcept {
    if (decoded.failure)
        end_ = std::min(end_, row + 1);
    window_[row % kChunksAhead] = std::move(decoded);
}

// The batch of a chunk that others share: the chunk itself when nothing changes it, otherwise a
// copy from the pool.
Chunk ChunkStream::finishedCopy(const Chunk& chunk) const {
    if (work_.operations.empty() && !work_.finish)
        return chunk;
    std::shared_ptr<PointArray> points = work_.pool.take();
    points->assign(chunk->begin(), chunk->end());
    finishInPlace(*points);
    return points;
}

// A chunk nobody else holds is edited where it lies: the survivors move down over the dropped.
// It is edited and finished a block at a time, so that every pass over a block after the first
// finds its points in the first-level cache instead of fetching the whole chunk again.
void ChunkStream::finishInPlace(PointArray& points) const {
    if (work_.operations.empty() && !work_.finish)
        return;
    const std::span<Point> all(points);
    std::size_t kept = 0;
    for (std::size_t start = 0; start < all.size(); start += kFinishBlock) {
        const std::span<Point> block = all.subspan(start, std::min(kFinishBlock, all.size() - start));
        const std::size_t survivors = applyPointOperationsInPlace(block, work_.operations);
        if (work_.finish)
            work_.finish(block.first(survivors));
        if (kept != start)
            std::copy_n(block.begin(), survivors, all.begin() + static_cast<std::ptrdiff_t>(kept));
        kept += survivors;
    }
    points.resize(kept);
}

void ChunkStream::runWorker(ChunkReader& reader) noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return closing_ || claimed_ >= end_ || claimable(); });
        if (closing_ || claimed_ >= end_ || work_.progress.stopRequested())
            return;
        const std::optional<std::size_t> row = claim();
        if (!row)
            continue;
        lock.unlock();
        Decoded decoded = decode(*row, reader);
        lock.lock();
        store(*row, std::move(decoded));
        changed_.notify_all();
    }
}

Chunk ChunkStream::next() {
    std::unique_lock lock(mutex_);
    for (;;) {
        const std::size_t index = delivered_;
        if (index >= rows_.size())
            return nullptr;
        const Row& row = rows_[index];
        if (row.readBefore) {
            claimed_ = std::max(claimed_, index + 1);
            ++delivered_;
            lock.unlock();
            changed_.notify_all();
            return finishedCopy(work_.cache.lookup(row.path, work_.reader));
        }
        Decoded& waiting = window_[index % kChunksAhead];
        if (waiting.ready) {
            Decoded decoded = std::exchange(waiting, Decoded{});
            ++delivered_;
            lock.unlock();
            changed_.notify_all();
            if (decoded.failure)
                std::rethrow_exception(decoded.failure);
            if (decoded.chunk)
                work_.cache.insert(row.key, decoded.chunk);
            return decoded.batch;
        }
        // Rather than wait for a worker, decode the next row that nobody has taken yet: the row
        // the walk needs, or one further ahead.
        if (const std::optional<std::size_t> mine = claim()) {
            lock.unlock();
            Decoded decoded = decode(*mine, work_.reader);
            lock.lock();
            store(*mine, std::move(decoded));
            changed_.notify_all();
            continue;
        }
        changed_.wait(lock);
    }
}

} // namespace quelmar
