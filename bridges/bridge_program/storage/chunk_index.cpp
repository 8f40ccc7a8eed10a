// Chunk files, the decoded-chunk cache and the walk over a cloud's point chunks.
#include "platform/files.h"
#include "platform/system.h"
#include "storage/detail/cloud_index.h"
#include "storage/detail/sqlite.h"

#include <zstd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace quelmar {

// Stored records are copied into Point as they are: both are little-endian, 40 bytes, no gaps.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(Point) == kStoredPointSize);

void ChunkReader::FreeContext::operator()(ZSTD_DCtx* context) const noexcept { ZSTD_freeDCtx(context); }

ChunkReader::ChunkReader() : context_(ZSTD_createDCtx()) {
    if (!context_)
        throw std::bad_alloc();
}
ChunkReader::~ChunkReader() = default;
ChunkReader::ChunkReader(ChunkReader&&) noexcept = default;
ChunkReader& ChunkReader::operator=(ChunkReader&&) noexcept = default;

void ChunkReader::read(const std::filesystem::path& path, PointArray& points) {
    std::ifstream in = platform::openRegularFile(path);
    char magic[4] = {};
    if (!in.read(magic, sizeof magic) || std::memcmp(magic, "QPC1", sizeof magic) != 0)
        throw std::runtime_error("Unknown chunk format");

    std::uint32_t count = 0;
    std::uint64_t length = 0;
    if (!in.read(reinterpret_cast<char*>(&count), sizeof count) ||
        !in.read(reinterpret_cast<char*>(&length), sizeof length))
        throw std::runtime_error("Truncated binary record");
    const std::size_t decodedSize = std::size_t{count} * kStoredPointSize;
    if (count == 0 || count > kMaxChunkPoints || length > ZSTD_compressBound(decodedSize))
        throw std::runtime_error("Invalid chunk length");

    std::error_code error;
    const std::uintmax_t fileSize = std::filesystem::file_size(path, error);
    if (error)
        platform::throwFileSystemError("file_size", path, error);
    if (fileSize != length + 16)
        throw std::runtime_error("Invalid chunk length");

    compressed_.resize(length);
    if (!in.read(compressed_.data(), static_cast<std::streamsize>(length)))
        throw std::runtime_error("Truncated chunk");

    points.resize(count);
    const std::size_t written =
        ZSTD_decompressDCtx(context_.get(), points.data(), decodedSize, compressed_.data(), length);
    if (ZSTD_isError(written) || written != decodedSize)
        throw std::runtime_error("Corrupt compressed chunk");
    for (const Point& p : points)
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            throw std::runtime_error("Non-finite point in storage");
}

PointArray readChunk(const std::filesystem::path& path) {
    PointArray points;
    ChunkReader().read(path, points);
    return points;
}

Chunk ChunkCache::lookup(const std::filesystem::path& path, ChunkReader& reader) {
    const std::u8string utf8 = path.u8string();
    std::string key(utf8.begin(), utf8.end());
    if (const auto found = entries_.find(key); found != entries_.end()) {
        recency_.splice(recency_.begin(), recency_, found->second.recency);
        return found->second.points;
    }

    std::shared_ptr<PointArray> points = spare_ ? std::exchange(spare_, nullptr) : std::make_shared<PointArray>();
    reader.read(path, *points);
    const std::size_t cost = points->size() * kStoredPointSize;
    if (cost > budget_)
        return points;
    while (inUse_ + cost > budget_ && !entries_.empty())
        evictLeastRecent();
    recency_.push_front(key);
    entries_.emplace(std::move(key), Entry{points, recency_.begin()});
    inUse_ += cost;
    return points;
}

void ChunkCache::evictLeastRecent() {
    const auto entry = entries_.find(recency_.back());
    inUse_ -= entry->second.points->size() * kStoredPointSize;
    // Nobody reads it any more: keep its memory for the next chunk instead of freeing it.
    if (entry->second.points.use_count() == 1)
        spare_ = std::move(entry->second.points);
    entries_.erase(entry);
    recency_.pop_back();
}

namespace {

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

CloudIndex::CloudIndex(std::filesystem::path cloudDirectory, std::size_t cacheBudget)
    : directory_(std::move(cloudDirectory)),
      database_(openDatabase(directory_ / "index.sqlite", true)),
      cache_(cacheBudget) {
    const std::optional<std::int64_t> version = detail::userVersion(database_.get());
    if (!version || *version < 1 || *version > 4)
        throw std::runtime_error("Unsupported cloud format");
    detail::hasRow(database_.get(), "SELECT 1 FROM chunks JOIN nodes ON chunks.node=nodes.id "
                                    "WHERE nodes.leaf=1 AND chunks.sample=1 LIMIT 1");
    operations_ = loadPointOperations(directory_);
    if (!operations_.empty())
        filtered_.reserve(kMaxChunkPoints);
}

void CloudIndex::forEachChunk(const PointBatchConsumer& consumer, Progress& progress) {
    detail::Statement rows(database_.get(), "SELECT file FROM chunks WHERE sample=0 ORDER BY node,file");
    while (rows.step()) {
        progress.throwIfCancelled();
        const Chunk points = chunk(chunkPath(directory_, rows.text(0)));
        std::span<const Point> batch = *points;
        if (!operations_.empty()) {
            filtered_.clear();
            for (const Point& stored : *points) {
                Point p = stored;
                if (applyPointOperations(p, operations_))
                    filtered_.push_back(p);
            }
            batch = filtered_;
        }
        consumer(batch);
        progress.done.fetch_add(batch.size());
    }
}

CloudIndex openCloudIndex(const std::filesystem::path& cloudDirectory, std::size_t cacheBudget) {
    return CloudIndex(cloudDirectory, cacheBudget);
}

} // namespace quelmar
