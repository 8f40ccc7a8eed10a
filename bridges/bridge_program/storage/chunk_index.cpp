// Chunk files, the decoded-chunk cache and the walk over a cloud's point chunks.
#include "platform/files.h"
#include "platform/system.h"
#include "storage/detail/chunk_stream.h"
#include "storage/detail/cloud_index.h"
#include "storage/detail/sqlite.h"

#include <zstd.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <span>
#include <stdexcept>

namespace quelmar {

// Stored records are copied into Point as they are: both are little-endian, 40 bytes, no gaps.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(Point) == kStoredPointSize);

namespace {

// Whether every coordinate is finite. v - v is 0 for a finite v and NaN for an infinity or a NaN,
// and a sum with a NaN stays NaN, so one sum per chunk answers without a branch per point. x and y
// are taken as a pair in one 16-byte vector.
bool allFinite(std::span<const Point> points) noexcept {
    using Double2 = double __attribute__((vector_size(16)));
    // Lane 0 sums x - x and z - z, and lane 1 sums y - y, so a point whose z is infinite makes
    // lane 0 NaN for the rest of the loop and the test below fails.
    Double2 sum = {0.0, 0.0};
    for (const Point& p : points) {
        Double2 xy;
        std::memcpy(&xy, &p.x, sizeof xy);
        const Double2 z = {p.z, 0.0};
        sum += (xy - xy) + (z - z);
    }
    return sum[0] == 0.0 && sum[1] == 0.0;
}

} // namespace

void ChunkReader::FreeContext::operator()(ZSTD_DCtx* context) const noexcept { ZSTD_freeDCtx(context); }

// One decompression context per reader, reused by every read; a failed creation is reported as an
// allocation failure.
ChunkReader::ChunkReader() : context_(ZSTD_createDCtx()) {
    if (!context_)
        throw std::bad_alloc();
}
ChunkReader::~ChunkReader() = default;
ChunkReader::ChunkReader(ChunkReader&&) noexcept = default;
ChunkReader& ChunkReader::operator=(ChunkReader&&) noexcept = default;

void ChunkReader::read(const std::filesystem::path& path, PointArray& points) {
    platform::InputFile in = platform::openRegularFile(path);
    // The file holds a 4-byte tag, a 4-byte point count, an 8-byte compressed length in native
    // little-endian order, then that many bytes of zstd data.
    char magic[4] = {};
    if (!in.read(magic, sizeof magic) || std::memcmp(magic, "QPC1", sizeof magic) != 0)
        throw std::runtime_error("Unknown chunk format");

    std::uint32_t count = 0;
    std::uint64_t length = 0;
    if (!in.read(reinterpret_cast<char*>(&count), sizeof count) ||
        !in.read(reinterpret_cast<char*>(&length), sizeof length))
        throw std::runtime_error("Truncated binary record");
    const std::size_t decodedSize = std::size_t{count} * kStoredPointSize;
    // A length above the compress bound of the declared points is refused before any buffer is
    // sized or read, so the shared buffer below always has room for it.
    if (count == 0 || count > kMaxChunkPoints || length > ZSTD_compressBound(decodedSize))
        throw std::runtime_error("Invalid chunk length");

    std::error_code error;
    const std::uintmax_t fileSize = std::filesystem::file_size(path, error);
    if (error)
        platform::throwFileSystemError("file_size", path, error);
    // 16 is the header: 4 + 4 + 8. A 1000-byte payload needs a 1016-byte file exactly; extra or
    // missing bytes both fail.
    if (fileSize != length + 16)
        throw std::runtime_error("Invalid chunk length");

    if (!compressed_)
        compressed_ = std::make_unique_for_overwrite<char[]>(ZSTD_compressBound(kMaxChunkPoints * kStoredPointSize));
    if (!in.read(compressed_.get(), static_cast<std::streamsize>(length)))
        throw std::runtime_error("Truncated chunk");

    // With the uninitialized allocator a resize leaves new points unfilled; the decompressor
    // writes every byte of them.
    points.resize(count);
    const std::size_t written =
        ZSTD_decompressDCtx(context_.get(), points.data(), decodedSize, compressed_.get(), length);
    // An exact size is required: a shorter result would leave points never written.
    if (ZSTD_isError(written) || written != decodedSize)
        throw std::runtime_error("Corrupt compressed chunk");
    if (!allFinite(points))
        throw std::runtime_error("Non-finite point in storage");
}

PointArray readChunk(const std::filesystem::path& path) {
    PointArray points;
    // A fresh reader per call, so each call makes its own context and buffer.
    ChunkReader().read(path, points);
    return points;
}

std::shared_ptr<BufferPool> BufferPool::create(std::size_t keep) {
    // The constructor is private, so make_shared cannot reach it; the pool must live in a
    // shared_ptr for take to call shared_from_this.
    return std::shared_ptr<BufferPool>(new BufferPool(keep));
}

// Reserving keep slots lets giveBack push without reallocating, which keeps it noexcept.
BufferPool::BufferPool(std::size_t keep) : keep_(keep) { idle_.reserve(keep); }

std::shared_ptr<PointArray> BufferPool::take() {
    std::unique_ptr<PointArray> points;
    {
        const std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            points = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    if (!points) {
        points = std::make_unique<PointArray>();
        points->reserve(kMaxChunkPoints); // address space only: pages are touched as points arrive
    }
    // A reused array keeps its capacity; only its size is reset.
    points->clear();
    // The deleter holds the pool, so the pool outlives every array still handed out, even after
    // its owner lets go.
    return {points.release(), [pool = shared_from_this()](PointArray* returned) { pool->giveBack(returned); }};
}

std::size_t BufferPool::idle() {
    const std::lock_guard lock(mutex_);
    return idle_.size();
}

void BufferPool::giveBack(PointArray* points) noexcept {
    std::unique_ptr<PointArray> owned(points);
    const std::lock_guard lock(mutex_);
    // When keep arrays are already idle, the returned array is freed as owned leaves scope.
    if (idle_.size() < keep_)
        idle_.push_back(std::move(owned)); // within the reserved capacity: cannot throw
}

std::string ChunkCache::keyOf(const std::filesystem::path& path) {
    const std::u8string utf8 = path.u8string();
    // The UTF-8 bytes of the path, so one file gives one key whatever the native path encoding.
    return std::string(utf8.begin(), utf8.end());
}

Chunk ChunkCache::lookup(const std::filesystem::path& path, ChunkReader& reader) {
    std::string key = keyOf(path);
    if (Chunk cached = find(key))
        return cached;
    auto points = std::make_shared<PointArray>();
    reader.read(path, *points);
    // The fresh chunk is returned even when insert declines to keep it.
    insert(std::move(key), points);
    return points;
}

Chunk ChunkCache::find(const std::string& key) {
    const auto found = entries_.find(key);
    if (found == entries_.end())
        return nullptr;
    // Splicing moves the key to the front without invalidating the iterators other entries hold.
    recency_.splice(recency_.begin(), recency_, found->second.recency);
    return found->second.points;
}

void ChunkCache::insert(std::string key, Chunk chunk) {
    // 40 bytes per point: a full chunk of 65536 points costs 2,621,440 bytes.
    const std::size_t cost = chunk->size() * kStoredPointSize;
    // An existing entry is left as it is, and its recency is not refreshed.
    if (cost > budget_ || entries_.contains(key))
        return;
    while (inUse_ + cost > budget_ && !entries_.empty())
        evictLeastRecent();
    recency_.push_front(key);
    entries_.emplace(std::move(key), Entry{std::move(chunk), recency_.begin()});
    inUse_ += cost;
}

void ChunkCache::evictLeastRecent() {
    // Called only while entries remain; recency_ and entries_ hold the same keys, one to one.
    const auto entry = entries_.find(recency_.back());
    inUse_ -= entry->second.points->size() * kStoredPointSize;
    entries_.erase(entry);
    recency_.pop_back();
}

CloudIndex::CloudIndex(std::filesystem::path cloudDirectory, std::size_t cacheBudget, std::size_t workers)
    : directory_(std::move(cloudDirectory)),
      database_(openDatabase(directory_ / "index.sqlite", true)),
      cache_(cacheBudget),
      workers_(workers),
      pool_(BufferPool::create(2 * kChunksAhead + 2)) {
    const std::optional<std::int64_t> version = detail::userVersion(database_.get());
    // Only formats 1 to 4 are accepted; a database without a version is refused too.
    if (!version || *version < 1 || *version > 4)
        throw std::runtime_error("Unsupported cloud format");
    detail::hasRow(database_.get(), "SELECT 1 FROM chunks JOIN nodes ON chunks.node=nodes.id "
                                    "WHERE nodes.leaf=1 AND chunks.sample=1 LIMIT 1");
    operations_ = loadPointOperations(directory_);
}

void CloudIndex::forEachChunk(const PointBatchConsumer& consumer, Progress& progress, const BatchFinish& finish) {
    // The rows are read first, in one statement, so that the chunks can be decoded ahead.
    std::vector<std::string> files;
    detail::Statement rows(database_.get(), "SELECT file FROM chunks WHERE sample=0 ORDER BY node,file");
    while (rows.step())
        files.push_back(rows.text(0));

    // The stream borrows members of this index and is destroyed on every exit from this method,
    // joining its workers first.
    ChunkStream stream({directory_, operations_, finish, progress, *pool_, cache_, reader_}, std::move(files), workers_);
    for (;;) {
        // Cancellation is checked before each batch; the thrown exception ends the walk and the
        // stream's destructor joins its workers.
        progress.throwIfCancelled();
        const Chunk batch = stream.next();
        if (!batch)
            return;
        consumer(*batch);
        // Counts the points handed to the consumer, after the operations have dropped any.
        progress.done.fetch_add(batch->size());
    }
}

CloudIndex openCloudIndex(const std::filesystem::path& cloudDirectory, std::size_t cacheBudget, std::size_t workers) {
    return CloudIndex(cloudDirectory, cacheBudget, workers);
}

} // namespace quelmar
