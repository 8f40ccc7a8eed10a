/*
 * Checks the storage layer's chunk reading, from the raw file bytes up to the walk over a whole
 * cloud. Chunk files come either from the project writer or from chunkFile, which builds them by
 * hand, so each check the reader makes can be met by one broken field and its own message.
 * ChunkCache and BufferPool are tested on their own for budget, eviction and lifetime.
 * CloudIndex::forEachChunk is then driven over written projects for order, filtering, progress
 * counting, stops and errors. StreamFixture repeats the walk with no worker thread and with one
 * decoding ahead, and expects the same batches and the failure at the same turn either way.
 */
#include "storage/detail/chunk_stream.h"
#include "storage/detail/cloud_index.h"
#include "storage_test_support.h"

#include <zstd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <thread>
#include <stdexcept>

namespace {

using namespace storage_test;
namespace fs = std::filesystem;
using testing_support::writeFile;

// Compresses the bytes at level 3 into a single zstd frame. The string is first sized to
// ZSTD_compressBound, the most a frame of this input can take, then cut to the length
// ZSTD_compress reports.
std::string zstdFrame(const void* data, std::size_t size) {
    std::string frame(ZSTD_compressBound(size), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), data, size, 3));
    return frame;
}

// Compresses the points as their raw in-memory bytes, size times sizeof(Point), the form the
// reader must decompress back into.
std::string zstdFrame(const std::vector<Point>& points) {
    return zstdFrame(points.data(), points.size() * sizeof(Point));
}

// Lays out a chunk file by hand: the four magic bytes, a 32-bit point count, a 64-bit frame
// length, both in the machine's byte order, and then the frame. Nothing ties count and length to
// the frame, so a test can make either one disagree while the rest stays valid.
std::string chunkFile(std::uint32_t count, std::uint64_t length, const std::string& frame) {
    std::string bytes = "QPC1";
    bytes.append(reinterpret_cast<const char*>(&count), sizeof count);
    bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
    return bytes + frame;
}

// A well-formed chunk: the count is the number of points and the length is the frame's exact size.
std::string chunkFile(const std::vector<Point>& points) {
    const std::string frame = zstdFrame(points);
    return chunkFile(static_cast<std::uint32_t>(points.size()), frame.size(), frame);
}

TEST(Chunk, ReadsEveryMemberOfEveryPointInFileOrder) {
    TempDir dir;
    const std::vector<Point> points = distinctPoints(1000);
    qw::writeChunkFile(dir / "c.qpc", points);
    expectSamePoints(quelmar::readChunk(dir / "c.qpc"), points);
}

// 65536 points is the most a chunk may hold. The file with one point more is built by hand with a
// header that matches its frame, so the count is the only thing wrong with it.
TEST(Chunk, HoldsUpTo65536Points) {
    TempDir dir;
    const std::vector<Point> points = distinctPoints(65536);
    qw::writeChunkFile(dir / "full.qpc", points, 1);
    EXPECT_EQ(quelmar::readChunk(dir / "full.qpc").size(), 65536u);

    std::vector<Point> tooMany = points;
    tooMany.push_back(point(0, 0, 0));
    writeFile(dir / "over.qpc", chunkFile(tooMany));
    EXPECT_EQ(errorOf([&] { quelmar::readChunk(dir / "over.qpc"); }), "Invalid chunk length");
}

TEST(Chunk, DamagedFilesFailWithTheirOwnMessage) {
    const std::vector<Point> two = {point(1, 2, 3), point(4, 5, 6)};
    const std::string frame = zstdFrame(two);
    const std::string good = chunkFile(two);
    std::vector<Point> three = two;
    three.push_back(point(7, 8, 9));
    const std::string framePlusOne = zstdFrame(three);
    const std::string frameMinusOne = zstdFrame(std::vector<Point>{two[0]});
    std::string corrupted = frame;
    // Two bytes of the frame are flipped with 0x5A, one in the middle and the last one. The header
    // stays consistent, so only the decoding step can reject it.
    corrupted[corrupted.size() / 2] = static_cast<char>(corrupted[corrupted.size() / 2] ^ 0x5A);
    corrupted.back() = static_cast<char>(corrupted.back() ^ 0x5A);

    struct Case {
        const char* what;
        std::string bytes;
        std::string error;
    };
    // The cases follow the order of the reader's checks. The magic comes first, so short or
    // foreign files are an unknown format. The header fields come next and report truncation. Then
    // the count must lie in 1..65536, and the length must be at most the compress bound of count
    // points and equal to the bytes left. Only then is the frame decoded, and it must give exactly
    // count points. The fixture's note below puts 100 points at 4,000 bytes, so two points decode
    // to 80, the size the bound case uses.
    const Case cases[] = {
        {"three bytes", "QPC", "Unknown chunk format"},
        {"empty file", "", "Unknown chunk format"},
        {"other magic", "QPC2" + good.substr(4), "Unknown chunk format"},
        {"count cut off", "QPC1\x02\x00", "Truncated binary record"},
        {"length cut off", good.substr(0, 10), "Truncated binary record"},
        {"count zero", chunkFile(0, frame.size(), frame), "Invalid chunk length"},
        {"count 65537", chunkFile(65537, frame.size(), frame), "Invalid chunk length"},
        {"length above the bound", chunkFile(2, ZSTD_compressBound(80) + 1, frame), "Invalid chunk length"},
        {"one byte after the frame", good + "x", "Invalid chunk length"},
        {"cut inside the frame", good.substr(0, good.size() - 3), "Invalid chunk length"},
        {"frame one point too long", chunkFile(2, framePlusOne.size(), framePlusOne), "Corrupt compressed chunk"},
        {"frame one point too short", chunkFile(2, frameMinusOne.size(), frameMinusOne), "Corrupt compressed chunk"},
        {"corrupted frame", chunkFile(2, corrupted.size(), corrupted), "Corrupt compressed chunk"},
        {"no frame at all", chunkFile(2, 8, "12345678"), "Corrupt compressed chunk"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir / "c.qpc", c.bytes);
        EXPECT_EQ(errorOf([&] { quelmar::readChunk(dir / "c.qpc"); }), c.error);
    }
    // A file that cannot be opened gets the same message as an empty one.
    EXPECT_EQ(errorOf([&] { quelmar::readChunk(dir / "missing.qpc"); }), "Unknown chunk format");
    // After all the failures, the good bytes the cases were derived from still read back as the
    // two points.
    writeFile(dir / "good.qpc", good);
    expectSamePoints(quelmar::readChunk(dir / "good.qpc"), two);
}

// Point 7 of ten gets NaN, +inf or -inf on each axis in turn, nine files in all. Each file must
// fail as a whole rather than have the point skipped.
TEST(Chunk, NonFiniteCoordinatesFailTheWholeChunk) {
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    TempDir dir;
    for (int axis = 0; axis < 3; ++axis) {
        for (double value : bad) {
            std::vector<Point> points = distinctPoints(10);
            // Pointers to the three coordinates of point 7 let the axis loop choose which one to
            // spoil.
            double* xyz[] = {&points[7].x, &points[7].y, &points[7].z};
            *xyz[axis] = value;
            writeFile(dir / "c.qpc", chunkFile(points));
            EXPECT_EQ(errorOf([&] { quelmar::readChunk(dir / "c.qpc"); }), "Non-finite point in storage");
        }
    }
    // Only the coordinates are checked; a NaN time is taken as it is.
    std::vector<Point> points = distinctPoints(3);
    points[1].time = std::numeric_limits<double>::quiet_NaN();
    writeFile(dir / "c.qpc", chunkFile(points));
    EXPECT_TRUE(std::isnan(quelmar::readChunk(dir / "c.qpc")[1].time));
}

// ---- the cache ----

struct CacheFixture : ::testing::Test {
    // Each test starts with four chunk files of 100 distinct points, and every lookup goes through
    // the one shared reader.
    void SetUp() override {
        for (int i = 0; i < 4; ++i)
            qw::writeChunkFile(file(i), distinctPoints(100)); // 4,000 bytes decoded each
    }
    fs::path file(int i) const { return dir / ("c" + std::to_string(i) + ".qpc"); }
    TempDir dir;
    quelmar::ChunkReader reader;
};

// At 4,000 bytes a decoded chunk, the budget of 8,000 holds exactly two. c0 and c1 fill it.
// Touching c0 leaves c1 least recent, so c2 pushes c1 out. Equal handles mean the cached object
// itself came back, not a second decode.
TEST_F(CacheFixture, KeepsRecentChunksWithinItsBudget) {
    quelmar::ChunkCache cache(8000);
    const quelmar::Chunk first = cache.lookup(file(0), reader);
    EXPECT_EQ(cache.lookup(file(0), reader), first); // served from the cache
    cache.lookup(file(1), reader);
    EXPECT_EQ(cache.bytesInUse(), 8000u);
    cache.lookup(file(0), reader); // now the most recent
    cache.lookup(file(2), reader); // evicts c1, the least recent
    EXPECT_EQ(cache.bytesInUse(), 8000u);
    EXPECT_EQ(cache.entries(), 2u);
    EXPECT_EQ(cache.lookup(file(0), reader), first);

    // An evicted chunk stays valid for whoever still holds it.
    cache.lookup(file(3), reader);
    // By now c3 has pushed out c2 and c1 has pushed out c0. So the next lookup of c0 is a fresh
    // decode and returns a different object, while the handle in first still holds its 100 points.
    cache.lookup(file(1), reader);
    EXPECT_LE(cache.bytesInUse(), 8000u);
    EXPECT_NE(cache.lookup(file(0), reader), first);
    expectSamePoints(*first, distinctPoints(100));
}

// A decoded chunk needs 4,000 bytes, one more than the budget. It is handed to the caller but
// never stored, so a second lookup decodes again into a new object.
TEST_F(CacheFixture, AChunkLargerThanTheBudgetIsNotKept) {
    quelmar::ChunkCache cache(3999);
    const quelmar::Chunk chunk = cache.lookup(file(0), reader);
    EXPECT_EQ(chunk->size(), 100u);
    EXPECT_EQ(cache.entries(), 0u);
    EXPECT_EQ(cache.bytesInUse(), 0u);
    EXPECT_NE(cache.lookup(file(0), reader), chunk);
}

// The bare magic passes the format check but ends before the count. A read that throws leaves no
// entry, so once the file is rewritten the next lookup reads the new five points instead of
// repeating the error.
TEST_F(CacheFixture, AChunkThatFailsToReadIsNotCached) {
    quelmar::ChunkCache cache(1 << 20);
    writeFile(file(1), "QPC1");
    EXPECT_EQ(errorOf([&] { cache.lookup(file(1), reader); }), "Truncated binary record");
    EXPECT_EQ(cache.entries(), 0u);
    qw::writeChunkFile(file(1), distinctPoints(5));
    EXPECT_EQ(cache.lookup(file(1), reader)->size(), 5u);
}

// The pool is created to keep at most two idle arrays. Releasing the last shared_ptr to a taken
// array hands it back to the pool.
TEST(BufferPool, ArraysComeBackForReuseUpToALimitAndMayOutliveThePool) {
    std::shared_ptr<quelmar::BufferPool> pool = quelmar::BufferPool::create(2);
    std::shared_ptr<quelmar::PointArray> first = pool->take();
    first->resize(10);
    const Point* memory = first->data();
    first.reset();
    EXPECT_EQ(pool->idle(), 1u);
    const std::shared_ptr<quelmar::PointArray> again = pool->take();
    // A reused array comes back empty but with the same memory, and with room for a full chunk, so
    // filling it needs no new allocation.
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(again->data(), memory); // the same memory, not fresh
    EXPECT_GE(again->capacity(), quelmar::kMaxChunkPoints);

    // Four arrays are taken and all are let go on another thread. Only two return to the idle
    // list, matching the limit given at creation.
    std::vector<std::shared_ptr<quelmar::PointArray>> many(4);
    for (auto& array : many)
        array = pool->take();
    // Given back on another thread, as the walk's worker does.
    std::thread([&many] { many.clear(); }).join();
    EXPECT_EQ(pool->idle(), 2u);

    // A batch still held when its walk has ended stays valid, and is freed when let go.
    std::shared_ptr<quelmar::PointArray> held = pool->take();
    // The pool goes away while one array is still held. The holder can still grow and read it, and
    // letting it go afterwards is still allowed.
    pool.reset();
    held->push_back(point(1, 2, 3));
    EXPECT_EQ(held->at(0).y, 2);
    held.reset();
}

// ---- the index and the walk ----

struct Walk {
    // Each batch is copied as it arrives, so the copies outlive any buffer reuse, and the address
    // of its data is kept, so tests can tell which buffers were reused or shared.
    std::vector<std::vector<Point>> batches;
    std::vector<const Point*> data;
};

// Runs one full forEachChunk, passing progress and the optional finish through, and returns what
// the consumer saw.
Walk walk(quelmar::CloudIndex& index, quelmar::Progress& progress, const quelmar::BatchFinish& finish = {}) {
    Walk w;
    index.forEachChunk(
        [&](std::span<const Point> batch) {
            w.batches.emplace_back(batch.begin(), batch.end());
            w.data.push_back(batch.data());
        },
        progress, finish);
    return w;
}

TEST(CloudIndex, WalksThePointChunksInNodeAndFileOrder) {
    TempDir dir;
    const std::vector<Point> points = distinctPoints(100);
    qw::CloudSpec cloud = qw::cloudOf(qw::cloudId(1), "A", points);
    cloud.chunkPoints = 7; // 15 chunks over 8 leaves, rows stored shuffled, with sample chunks
    const qw::WrittenProject project = writeProject(dir, {cloud});
    const fs::path directory = project.clouds[0].directory;
    // Sample chunks are never read: damage every one of them.
    for (const auto& entry : fs::directory_iterator(directory / "samples"))
        writeFile(entry.path(), "damaged");

    quelmar::CloudIndex index = quelmar::openCloudIndex(directory, 1 << 20);
    quelmar::Progress progress;
    const Walk w = walk(index, progress);
    // 100 points in chunks of 7 give 14 full chunks and one of 100 − 98 = 2 points, and the short
    // chunk comes last.
    ASSERT_EQ(w.batches.size(), 15u);
    EXPECT_EQ(w.batches.back().size(), 2u);
    expectSamePoints(flatten(w.batches), points);
    // done counts the delivered points, 100 here, while total is left at 0.
    EXPECT_EQ(progress.done.load(), 100u);
    EXPECT_EQ(progress.total.load(), 0u);
    // No row asks for a chunk twice, so the cache has kept nothing: it pays only for what it holds.
    EXPECT_EQ(index.cache().entries(), 0u);
    EXPECT_EQ(index.cache().bytesInUse(), 0u);
}

TEST(CloudIndex, OrderIsByNodeThenFileWhateverTheRowOrder) {
    TempDir dir;
    const qw::WrittenProject project = writeProject(dir, {qw::cloudOf(qw::cloudId(1), "A", {point(0, 0, 0)})});
    const fs::path directory = project.clouds[0].directory;
    const fs::path index = directory / "index.sqlite";
    // The chunk rows are replaced by six rows under nodes 20 and 3, listed out of order. zz.qpc is
    // a sample row and its file is never written, so the walk would fail if it read that row.
    sql(index, "DELETE FROM chunks; INSERT INTO nodes VALUES(20, 1, 1, 1), (3, 1, 1, 1);"
               "INSERT INTO chunks(node, file, sample, count) VALUES"
               " (20, 'a.qpc', 0, 1), (3, 'z.qpc', 0, 1), (3, 'b.qpc', 0, 1), (3, 'C.qpc', 0, 1),"
               " (3, 'zz.qpc', 1, 1), (20, 'sub/0.qpc', 0, 1)");
    // Each file's single point has a distinct x, so the order of the walk can be read back from
    // the batches.
    const std::pair<const char*, double> files[] = {{"a.qpc", 1}, {"z.qpc", 2}, {"b.qpc", 3}, {"C.qpc", 4},
                                                    {"sub/0.qpc", 5}};
    fs::create_directories(directory / "sub");
    for (const auto& [file, x] : files)
        qw::writeChunkFile(directory / file, {point(x, 0, 0)});

    quelmar::CloudIndex cloudIndex = quelmar::openCloudIndex(directory, 1 << 20);
    quelmar::Progress progress;
    std::vector<double> order;
    for (const auto& batch : walk(cloudIndex, progress).batches)
        order.push_back(batch.at(0).x);
    // Names in byte order, upper case first (a case-blind order would put b before C; and names
    // that differ only in case cannot both exist on Windows).
    EXPECT_EQ(order, (std::vector<double>{4, 3, 2, 1, 5})); // node 3: C, b, z; node 20: a, sub/0
}

// Each case alters a freshly written index and expects openCloudIndex itself to fail. Versions 5
// and 0 are refused, a missing table or column comes through with SQLite's own message, and an
// edit of unknown kind 9 is refused at opening, before any chunk is read.
TEST(CloudIndex, OpeningChecksVersionAndSchema) {
    struct Case {
        std::string change;
        std::string error;
    };
    const Case cases[] = {
        {"PRAGMA user_version=5", "Unsupported cloud format"},
        {"PRAGMA user_version=0", "Unsupported cloud format"},
        {"DROP TABLE nodes", "no such table: nodes"},
        {"ALTER TABLE chunks DROP COLUMN sample", "no such column: chunks.sample"},
        {"ALTER TABLE nodes DROP COLUMN leaf", "no such column: nodes.leaf"},
        {"CREATE TABLE point_ops(kind INTEGER, p1 REAL); INSERT INTO point_ops VALUES(9, 0)",
         "Invalid point operation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        TempDir dir;
        const qw::WrittenProject project = writeProject(dir, {qw::cloudOf(qw::cloudId(1), "A", distinctPoints(3))});
        sql(project.clouds[0].directory / "index.sqlite", c.change);
        EXPECT_EQ(errorOf([&] { quelmar::openCloudIndex(project.clouds[0].directory, 1 << 20); }), c.error);
    }
    TempDir dir;
    // A directory that does not exist surfaces as SQLite's own open error.
    EXPECT_EQ(errorOf([&] { quelmar::openCloudIndex(dir / "nothing", 1 << 20); }), "unable to open database file");
}

// The helper writes the index in each of versions 1 to 4, and each one must give back all 30
// points in order.
TEST(CloudIndex, ReadsEveryIndexVersion) {
    for (int version = 1; version <= 4; ++version) {
        SCOPED_TRACE(version);
        TempDir dir;
        qw::CloudSpec cloud = qw::cloudOf(qw::cloudId(1), "A", distinctPoints(30));
        cloud.indexVersion = version;
        cloud.chunkPoints = 8;
        const qw::WrittenProject project = writeProject(dir, {cloud});
        quelmar::CloudIndex index = quelmar::openCloudIndex(project.clouds[0].directory, 1 << 20);
        quelmar::Progress progress;
        expectSamePoints(flatten(walk(index, progress).batches), distinctPoints(30));
    }
}

TEST(CloudIndex, FilteredChunksArriveAsTheirSurvivorsEvenWhenEmpty) {
    TempDir dir;
    std::vector<Point> points = distinctPoints(30); // x = 0..29
    qw::CloudSpec cloud = qw::cloudOf(qw::cloudId(1), "A", points);
    cloud.chunkPoints = 10;
    cloud.pointOps = {qw::boxRemove({9.5, -1e9, -1e9}, {19.5, 1e9, 1e9})};
    const qw::WrittenProject project = writeProject(dir, {cloud});
    quelmar::CloudIndex index = quelmar::openCloudIndex(project.clouds[0].directory, 1 << 20);
    quelmar::Progress progress;
    // done starts at 5 and must end at 25. The survivors, 10 + 0 + 10 = 20, are added to what was
    // already there rather than replacing it. The chunk of x = 10..19 loses every point but still
    // arrives as an empty batch, so there is one batch per chunk row.
    progress.done = 5;
    const Walk w = walk(index, progress);
    ASSERT_EQ(w.batches.size(), 3u);
    EXPECT_EQ(w.batches[0].size(), 10u);
    EXPECT_TRUE(w.batches[1].empty());
    EXPECT_EQ(w.batches[2].size(), 10u);
    EXPECT_EQ(progress.done.load(), 25u);
    // The third batch starts at x = 20, so nothing from the removed range comes through.
    EXPECT_EQ(w.batches[2][0].x, 20);
}

TEST(CloudIndex, AFailingChunkEndsTheWalkAfterTheBatchesBeforeIt) {
    TempDir dir;
    qw::CloudSpec cloud = qw::cloudOf(qw::cloudId(1), "A", distinctPoints(30));
    cloud.chunkPoints = 10;
    const qw::WrittenProject project = writeProject(dir, {cloud});
    const fs::path directory = project.clouds[0].directory;
    // The second chunk file gets a byte flipped five bytes from its end. The first chunk's batch
    // is delivered and its 10 points counted before the second chunk fails.
    std::string bytes = testing_support::readFile(directory / "points/c000001.qpc");
    bytes[bytes.size() - 5] = static_cast<char>(bytes[bytes.size() - 5] ^ 0xFF);
    writeFile(directory / "points/c000001.qpc", bytes);

    quelmar::CloudIndex index = quelmar::openCloudIndex(directory, 1 << 20);
    quelmar::Progress progress;
    std::size_t batches = 0;
    EXPECT_EQ(errorOf([&] { index.forEachChunk([&](std::span<const Point>) { ++batches; }, progress); }),
              "Corrupt compressed chunk");
    EXPECT_EQ(batches, 1u);
    EXPECT_EQ(progress.done.load(), 10u);

    // The same index is walked again after the failure. With the file gone, the walk now fails as
    // an unknown format.
    fs::remove(directory / "points/c000001.qpc");
    EXPECT_EQ(errorOf([&] { index.forEachChunk([](std::span<const Point>) {}, progress); }),
              "Unknown chunk format");
}

TEST(CloudIndex, AStopRequestEndsTheWalkBeforeTheNextChunk) {
    TempDir dir;
    qw::CloudSpec cloud = qw::cloudOf(qw::cloudId(1), "A", distinctPoints(30));
    cloud.chunkPoints = 10;
    const qw::WrittenProject project = writeProject(dir, {cloud});
    quelmar::CloudIndex index = quelmar::openCloudIndex(project.clouds[0].directory, 1 << 20);

    // The stop is requested while the first batch is being consumed, and the walk ends with
    // Cancelled before reading the second chunk. It has delivered one batch and counted 10 points.
    std::stop_source stop;
    quelmar::Progress progress;
    progress.stopToken = stop.get_token();
    std::size_t batches = 0;
    EXPECT_THROW(index.forEachChunk(
                     [&](std::span<const Point>) {
                         ++batches;
                         stop.request_stop();
                     },
                     progress),
                 quelmar::Cancelled);
    EXPECT_EQ(batches, 1u);
    EXPECT_EQ(progress.done.load(), 10u);
}

TEST(CloudIndex, TheConsumersExceptionPassesThroughUnchanged) {
    struct Full : std::runtime_error {
        Full() : std::runtime_error("disk full") {}
    };
    TempDir dir;
    const qw::WrittenProject project = writeProject(dir, {qw::cloudOf(qw::cloudId(1), "A", distinctPoints(3))});
    quelmar::CloudIndex index = quelmar::openCloudIndex(project.clouds[0].directory, 1 << 20);
    quelmar::Progress progress;
    // The consumer throws on the first batch and done stays 0, so a batch is counted only after
    // the consumer returns from it.
    EXPECT_THROW(index.forEachChunk([](std::span<const Point>) { throw Full(); }, progress), Full);
    EXPECT_EQ(progress.done.load(), 0u);
}

} // namespace

// ---- decoding ahead on a second thread ----

// A cloud of 60 chunks of 1,000 points with every member varied; the walk runs with no worker
// (everything on the calling thread) and with one.
struct StreamFixture : ::testing::TestWithParam<std::size_t> {
    // 60,000 generated points in chunks of 1,000 give the 60 chunks the tests count on.
    void SetUp() override {
        qw::CloudSpec cloud = qw::generatedCloud(qw::cloudId(1), "A", qw::generator(60'000, {0, 0, 0}, {50, 40, 10}));
        cloud.chunkPoints = 1000;
        written = writeProject(dir, {cloud});
        directory = written.clouds[0].directory;
    }
    // Each call opens a new index with a cache of 1 << 24 bytes and the test's worker count, 0 or
    // 1, as the third argument.
    quelmar::CloudIndex open() { return quelmar::openCloudIndex(directory, 1 << 24, GetParam()); }
    // Gives the path of the nth point chunk as the writer names it, six digits with leading zeros:
    // n = 37 gives points/c000037.qpc.
    fs::path chunk(int n) const {
        char name[32];
        std::snprintf(name, sizeof name, "points/c%06d.qpc", n);
        return directory / name;
    }
    TempDir dir;
    qw::WrittenProject written;
    fs::path directory;
};

// Chunk 37 is damaged in three ways in turn. Each time, chunks 0 to 36 must arrive first, 37
// batches and 37,000 points, and only then the chunk's own error. With a worker decoding ahead,
// its failure must wait for chunk 37's turn.
TEST_P(StreamFixture, AFailingChunkInTheMiddleReportsItsOwnFailureAfterTheBatchesBeforeIt) {
    struct Case {
        const char* damage;
        std::function<void(const fs::path&)> apply;
        std::string error;
    };
    const auto flipByte = [](const fs::path& file) {
        std::string bytes = testing_support::readFile(file);
        bytes[bytes.size() - 5] = static_cast<char>(bytes[bytes.size() - 5] ^ 0xFF);
        writeFile(file, bytes);
    };
    const Case cases[] = {
        {"corrupt frame", flipByte, "Corrupt compressed chunk"},
        {"missing file", [](const fs::path& file) { fs::remove(file); }, "Unknown chunk format"},
        {"non-finite point",
         [](const fs::path& file) { qw::writeChunkFile(file, {point(0, 0, std::nan(""))}); },
         "Non-finite point in storage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        const std::string saved = testing_support::readFile(chunk(37));
        c.apply(chunk(37));
        quelmar::CloudIndex index = open();
        quelmar::Progress progress;
        std::size_t batches = 0;
        EXPECT_EQ(errorOf([&] { index.forEachChunk([&](std::span<const Point>) { ++batches; }, progress); }), c.error);
        EXPECT_EQ(batches, 37u);
        EXPECT_EQ(progress.done.load(), 37'000u);
        // The saved bytes go back after each case, so only one kind of damage is present at a
        // time.
        writeFile(chunk(37), saved);
    }
    // A row whose file text is refused fails at its own turn too.
    sql(directory / "index.sqlite", "UPDATE chunks SET file='../elsewhere.qpc' WHERE file='points/c000020.qpc'");
    // With the row for c000020 naming a path outside the cloud, chunks 0 to 19 still arrive before
    // the refusal.
    quelmar::CloudIndex index = open();
    quelmar::Progress progress;
    std::size_t batches = 0;
    EXPECT_EQ(errorOf([&] { index.forEachChunk([&](std::span<const Point>) { ++batches; }, progress); }),
              "Invalid chunk file path");
    EXPECT_EQ(batches, 20u);
}

// The stop is sent from another thread when the tenth batch arrives, and that thread is joined
// during the eleventh. The walk may end after either of those two batches, and both counts are
// accepted.
TEST_P(StreamFixture, AStopFromAnotherThreadOrAFailingConsumerEndsTheWalkPromptly) {
    quelmar::CloudIndex index = open();
    std::stop_source stop;
    quelmar::Progress progress;
    progress.stopToken = stop.get_token();
    std::size_t batches = 0;
    std::thread stopper;
    EXPECT_THROW(index.forEachChunk(
                     [&](std::span<const Point>) {
                         if (++batches == 10)
                             stopper = std::thread([&stop] { stop.request_stop(); });
                         else if (batches == 11)
                             stopper.join(); // the stop has certainly arrived now
                     },
                     progress),
                 quelmar::Cancelled);
    // The thread still needs joining if the walk ended before an eleventh batch reached the
    // consumer.
    if (stopper.joinable())
        stopper.join();
    EXPECT_GE(batches, 10u);
    EXPECT_LE(batches, 11u);

    struct Full : std::runtime_error {
        Full() : std::runtime_error("disk full") {}
    };
    quelmar::Progress plain;
    batches = 0;
    EXPECT_THROW(index.forEachChunk(
                     [&](std::span<const Point>) {
                         if (++batches == 5)
                             throw Full();
                     },
                     plain),
                 Full);
    EXPECT_EQ(batches, 5u);
    // The consumer throws during the fifth batch. done is 4,000, four completed batches of 1,000,
    // because the fifth is not counted.
    EXPECT_EQ(plain.done.load(), 4'000u);
    // The index is usable again: nothing of the stopped walk is left running.
    EXPECT_EQ(walk(index, plain).batches.size(), 60u);
}

// The finish marks every delivered point with 77. The 60 batches must come from at most 2 ×
// kChunksAhead + 2 distinct buffers, so memory does not grow with the length of the cloud.
TEST_P(StreamFixture, BatchesReuseAFewBuffersWhateverTheLengthOfTheCloud) {
    quelmar::CloudIndex index = open();
    quelmar::Progress progress;
    // Edited in place: a finish that marks each point, as the display colours do.
    const Walk w = walk(index, progress, [](std::span<Point> batch) {
        for (Point& p : batch)
            p.returnNumber = 77;
    });
    ASSERT_EQ(w.batches.size(), 60u);
    // Buffer addresses are counted, not contents. A buffer reused for many chunks counts once.
    const std::set<const Point*> buffers(w.data.begin(), w.data.end());
    EXPECT_LE(buffers.size(), 2 * quelmar::kChunksAhead + 2);
    std::size_t marked = 0;
    for (const auto& batch : w.batches)
        for (const Point& p : batch)
            marked += p.returnNumber == 77;
    EXPECT_EQ(marked, 60'000u);
    // The chunks as stored are untouched: a second walk sees the stored return numbers.
    EXPECT_NE(walk(index, progress).batches[0][0].returnNumber, 77);
}

// The SQL keeps only c0 and c1 among the non-sample rows, moves both to node 99998 and adds c0
// again under node 99999. The walk then reads c0, c1 and c0.
TEST_P(StreamFixture, RowsNamingTheSameFileShareOneDecodedChunk) {
    // Three rows: c0, c1 and c0 again, in another node; the third comes from the cache.
    sql(directory / "index.sqlite",
        "DELETE FROM chunks WHERE sample=0 AND file NOT IN ('points/c000000.qpc', 'points/c000001.qpc');"
        "INSERT INTO nodes VALUES(99998, 1, 1, 1), (99999, 1, 1, 1);"
        "UPDATE chunks SET node=99998 WHERE sample=0;"
        "INSERT INTO chunks(node, file, sample, count) VALUES (99999, 'points/c000000.qpc', 0, 1000)");
    quelmar::CloudIndex index = open();
    quelmar::Progress progress;
    const Walk plain = walk(index, progress);
    ASSERT_EQ(plain.batches.size(), 3u);
    // The third batch has the same address as the first: the cached decode of c0 is handed out
    // again, not copied or decoded twice. c0, the one file named twice, is the only entry kept.
    EXPECT_EQ(plain.data[2], plain.data[0]); // shared, not decoded again
    expectSamePoints(plain.batches[2], plain.batches[0]);
    EXPECT_EQ(index.cache().entries(), 1u);

    // The finish adds 1000 to x. Both c0 batches still agree and sit just 1000 above the plain
    // walk, so the finish ran once on the shared chunk, not once per row.
    const Walk finished = walk(index, progress, [](std::span<Point> batch) {
        for (Point& p : batch)
            p.x += 1000;
    });
    ASSERT_EQ(finished.batches.size(), 3u);
    expectSamePoints(finished.batches[2], finished.batches[0]);
    EXPECT_EQ(finished.batches[0][0].x, plain.batches[0][0].x + 1000); // finished once, not twice
}

// Names the two instances after their worker count, 0 or 1.
INSTANTIATE_TEST_SUITE_P(Workers, StreamFixture, ::testing::Values(0, 1),
                         [](const auto& workers) { return workers.param == 0 ? "CallingThreadOnly" : "OneWorker"; });

// Each of the four rows is refused before anything is read: an absolute path, two relative paths
// that climb above the cloud directory, and an empty name. Each time the chunk list is cut to this
// single row on a leaf node.
TEST(CloudIndex, ChunkRowsCannotLeadOutOfTheCloudDirectory) {
    TempDir dir;
    const qw::WrittenProject project = writeProject(dir, {qw::cloudOf(qw::cloudId(1), "A", {point(0, 0, 0)})});
    const fs::path directory = project.clouds[0].directory;
    // A valid chunk file outside the cloud directory, which a row must not be able to reach.
    qw::writeChunkFile(dir / "outside.qpc", {point(9, 9, 9)});
    for (const std::string& file : {(dir / "outside.qpc").string(), std::string("../../../outside.qpc"),
                                   std::string("points/../../../../outside.qpc"), std::string("")}) {
        SCOPED_TRACE(file);
        sql(directory / "index.sqlite", "DELETE FROM chunks; INSERT INTO chunks(node, file, sample, count) "
                                        "SELECT id, '" + file + "', 0, 1 FROM nodes WHERE leaf=1 LIMIT 1");
        quelmar::CloudIndex index = quelmar::openCloudIndex(directory, 1 << 20);
        quelmar::Progress progress;
        EXPECT_EQ(errorOf([&] { index.forEachChunk([](std::span<const Point>) {}, progress); }),
                  "Invalid chunk file path");
    }
    // The opened file is the one the row names: a NUL byte would cut the name short, to a different
    // file than the one checked ("a.qpc" here).
    qw::writeChunkFile(directory / "a.qpc", {point(7, 7, 7)});
    sql(directory / "index.sqlite", "DELETE FROM chunks; INSERT INTO chunks(node, file, sample, count) "
                                    "SELECT id, CAST(x'612e71706300782e717063' AS TEXT), 0, 1 FROM nodes "
                                    "WHERE leaf=1 LIMIT 1");
    {
        quelmar::CloudIndex index = quelmar::openCloudIndex(directory, 1 << 20);
        quelmar::Progress progress;
        EXPECT_EQ(errorOf([&] { index.forEachChunk([](std::span<const Point>) {}, progress); }),
                  "Invalid chunk file path");
    }
    // A path that climbs out and back in stays inside and is read.
    fs::create_directories(directory / "sub");
    qw::writeChunkFile(directory / "sub" / "c.qpc", {point(1, 2, 3)});
    sql(directory / "index.sqlite", "DELETE FROM chunks; INSERT INTO chunks(node, file, sample, count) "
                                    "SELECT id, 'points/../sub/./c.qpc', 0, 1 FROM nodes WHERE leaf=1 LIMIT 1");
    quelmar::CloudIndex index = quelmar::openCloudIndex(directory, 1 << 20);
    quelmar::Progress progress;
    EXPECT_EQ(walk(index, progress).batches.at(0).at(0).x, 1);
}
