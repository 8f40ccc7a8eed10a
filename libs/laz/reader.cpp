#include "laz/laz.h"

#include "laz/detail/chunk_decoder.h"
#include "laz/detail/las_file.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace laz {

namespace {

using namespace detail;

// Points handed out per call: enough to amortise the call, small enough to stay in cache.
constexpr std::size_t kBatch = 4096;
// Chunks are decoded ahead whole, so only files whose chunks are of a bounded size qualify.
constexpr std::uint64_t kMaxAheadChunkPoints = 1u << 18;

} // namespace

class Reader::Source {
public:
    explicit Source(LasFile file) : file_(std::move(file)) {}
    virtual ~Source() = default;
    virtual std::span<const Point> next() = 0;

    const Header& header() const noexcept { return file_.header; }
    bool failed() const noexcept { return failed_; }

protected:
    LasFile file_;
    bool failed_ = false;
};

namespace {

class RecordSource final : public Reader::Source {
public:
    RecordSource(LasFile file, std::shared_ptr<SharedFile> input)
        : Source(std::move(file)), in_(std::move(input)), layout_(recordLayout(header().pointFormat)),
          remaining_(header().pointCount()), raw_(kBatch * header().recordLength), points_(kBatch) {
        in_.seek(header().offsetToPoints, in_.size());
    }

    std::span<const Point> next() override {
        if (failed_ || remaining_ == 0)
            return {};
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, remaining_));
        const std::size_t length = header().recordLength;
        const std::size_t got = in_.readSome(raw_.data(), wanted * length) / length;
        for (std::size_t i = 0; i < got; ++i)
            parse(raw_.data() + i * length, points_[i]);
        remaining_ -= got;
        if (got < wanted)
            failed_ = true;
        return {points_.data(), got};
    }

private:
    void parse(const std::uint8_t* r, Point& p) const {
        p.x = loadI32(r);
        p.y = loadI32(r + 4);
        p.z = loadI32(r + 8);
        p.intensity = loadU16(r + 12);
        if (layout_.extended) {
            p.returnNumber = static_cast<std::uint8_t>(r[14] & 15u);
            p.classification = r[16];
        } else {
            p.returnNumber = static_cast<std::uint8_t>(r[14] & 7u);
            p.classification = static_cast<std::uint8_t>(r[15] & 31u);
        }
        if (layout_.gpsTime >= 0)
            p.gpsTime = std::bit_cast<double>(loadU64(r + layout_.gpsTime));
        if (layout_.rgb >= 0) {
            p.red = loadU16(r + layout_.rgb);
            p.green = loadU16(r + layout_.rgb + 2);
            p.blue = loadU16(r + layout_.rgb + 4);
        }
    }

    FileStream in_;
    RecordLayout layout_;
    std::uint64_t remaining_;
    std::vector<std::uint8_t> raw_;
    std::vector<Point> points_;
};

// One chunk after the other, on the calling thread. Without a chunk table the chunks are found
// where the one before ended.
class ChunkSource final : public Reader::Source {
public:
    ChunkSource(LasFile file, std::shared_ptr<SharedFile> input)
        : Source(std::move(file)), in_(std::move(input)), decoder_(makeChunkDecoder(file_)), remaining_(header().pointCount()),
          points_(kBatch) {
        in_.seek(file_.firstChunk, in_.size());
    }

    std::span<const Point> next() override {
        std::size_t produced = 0;
        while (!failed_ && produced < kBatch && remaining_ > 0) {
            if (chunkLeft_ == 0 && !startChunk()) {
                failed_ = true;
                break;
            }
            const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kBatch - produced, chunkLeft_));
            const std::size_t got = decoder_->decode({points_.data() + produced, wanted});
            produced += got;
            chunkLeft_ -= got;
            remaining_ -= got;
            if (got < wanted)
                failed_ = true;
        }
        return {points_.data(), produced};
    }

private:
    bool startChunk() {
        const Compression& c = *file_.compression;
        if (!file_.chunks.empty()) {
            if (chunk_ >= file_.chunks.size())
                return false;
            const Chunk& chunk = file_.chunks[chunk_];
            in_.seek(chunk.start, chunk.end);
            chunkLeft_ = std::min(chunk.points, remaining_);
        } else {
            const bool single = c.compressor == Compressor::Pointwise;
            chunkLeft_ = single ? remaining_ : std::min<std::uint64_t>(c.chunkSize, remaining_);
        }
        ++chunk_;
        return chunkLeft_ > 0 && decoder_->begin(in_);
    }

    FileStream in_;
    std::unique_ptr<ChunkDecoder> decoder_;
    std::uint64_t remaining_;
    std::uint64_t chunkLeft_ = 0;
    std::size_t chunk_ = 0;
    std::vector<Point> points_;
};

// Decodes one whole chunk into a buffer of its own.
struct ChunkWork {
    ChunkWork(const LasFile& file, std::shared_ptr<SharedFile> input) : in(std::move(input)), decoder(makeChunkDecoder(file)) {}

    // The points decoded before the first that could not be, and whether all were.
    bool decode(const Chunk& chunk, std::uint64_t count, std::vector<Point>& out) {
        // A chunk of no points is damage, as it is on the one-thread path.
        if (count == 0) {
            out.clear();
            return false;
        }
        out.resize(count);
        in.seek(chunk.start, chunk.end);
        if (!decoder->begin(in)) {
            out.clear();
            return false;
        }
        const std::size_t got = decoder->decode(out);
        out.resize(got);
        return got == count;
    }

    FileStream in;
    std::unique_ptr<ChunkDecoder> decoder;
};

// Chunks of a file with a chunk table are independent: a second thread decodes every other chunk
// while the calling thread decodes the ones between and hands out the points in file order.
class AheadSource final : public Reader::Source {
public:
    AheadSource(LasFile file, const std::shared_ptr<SharedFile>& input)
        : Source(std::move(file)), own_(file_, input), counts_(chunkCounts()),
          worker_([this, input] { work(input); }) {}

    // The stop is a flag under the slot's mutex rather than a stop token: waiting on a stop token
    // registers a callback whose removal, when the stop races with it, waits on an atomic, which
    // the C++ library of the Windows build emulates without futexes; a plain flag and condition
    // variable leave nothing to that emulation.
    ~AheadSource() override {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        worker_.join();
    }

    std::span<const Point> next() override {
        if (failed_)
            return {};
        if (chunk_ >= counts_.size()) {
            // Every chunk of the table was handed out; points the header promises beyond them are
            // not in the file.
            failed_ = tableShort_;
            return {};
        }
        const std::size_t index = chunk_++;
        bool complete;
        if (index % 2 == 0) {
            complete = own_.decode(file_.chunks[index], counts_[index], current_);
        } else {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return slotReady_; });
            if (slotError_)
                std::rethrow_exception(slotError_);
            std::swap(current_, slot_);
            complete = slotComplete_;
            slotReady_ = false;
            lock.unlock();
            ready_.notify_all();
        }
        if (!complete)
            failed_ = true;
        return current_;
    }

    static bool suits(const LasFile& file) {
        if (file.chunks.size() < 2)
            return false;
        return std::all_of(file.chunks.begin(), file.chunks.end(),
                           [](const Chunk& c) { return c.points <= kMaxAheadChunkPoints; });
    }

private:
    // The points to take from each chunk of the table, up to the header's count. The table may
    // hold fewer points than the header promises: then the point after them fails.
    std::vector<std::uint64_t> chunkCounts() {
        std::vector<std::uint64_t> counts;
        std::uint64_t remaining = header().pointCount();
        for (const Chunk& chunk : file_.chunks) {
            if (remaining == 0)
                break;
            counts.push_back(std::min(chunk.points, remaining));
            remaining -= counts.back();
        }
        tableShort_ = remaining > 0;
        return counts;
    }

    void work(const std::shared_ptr<SharedFile>& input) {
        try {
            ChunkWork work(file_, input);
            std::vector<Point> points;
            for (std::size_t index = 1; index < counts_.size(); index += 2) {
                const bool complete = work.decode(file_.chunks[index], counts_[index], points);
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return stopping_ || !slotReady_; });
                if (stopping_)
                    return;
                std::swap(points, slot_);
                slotComplete_ = complete;
                slotReady_ = true;
                lock.unlock();
                ready_.notify_all();
                if (!complete)
                    return;
            }
        } catch (...) {
            const std::lock_guard lock(mutex_);
            slotError_ = std::current_exception();
            slotReady_ = true;
            ready_.notify_all();
        }
    }

    ChunkWork own_;
    bool tableShort_ = false; // set by chunkCounts
    std::vector<std::uint64_t> counts_;
    std::size_t chunk_ = 0;
    std::vector<Point> current_;

    std::mutex mutex_;
    std::condition_variable ready_;
    bool stopping_ = false;
    std::vector<Point> slot_;
    bool slotReady_ = false;
    bool slotComplete_ = false;
    std::exception_ptr slotError_;
    std::thread worker_; // last: started once the state it uses is made; joined by the destructor
};

} // namespace

namespace {

std::unique_ptr<std::istream> openByName(const std::filesystem::path& path) {
    std::error_code notFound;
    if (std::filesystem::is_directory(path, notFound))
        return nullptr;
    return std::make_unique<std::ifstream>(path, std::ios::binary);
}

} // namespace

Reader::Reader(const std::filesystem::path& path, ReadOptions options) : Reader(openByName(path), options) {}

Reader::Reader(std::unique_ptr<std::istream> in, ReadOptions options) {
    const auto input = std::make_shared<SharedFile>(std::move(in));
    if (!input->isOpen())
        throw OpenError("Cannot open the file");
    FileStream header(input);
    LasFile file = readLasFile(header);
    if (!file.compression)
        source_ = std::make_unique<RecordSource>(std::move(file), input);
    else if (options.decodeAhead && AheadSource::suits(file))
        source_ = std::make_unique<AheadSource>(std::move(file), input);
    else
        source_ = std::make_unique<ChunkSource>(std::move(file), input);
}

Reader::~Reader() = default;

const Header& Reader::header() const noexcept {
    return source_->header();
}

std::span<const Point> Reader::next() {
    return source_->next();
}

bool Reader::failed() const noexcept {
    return source_->failed();
}

} // namespace laz
