// The project writer. It keeps its own small SQLite and zstd code and its own application of the
// edits, so that it stays an independent witness for the storage reader it feeds.
#include "quelmar_writer.h"
#include "platform/text.h"

#include <sqlite3.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <span>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace quelmar::writer {
namespace {

namespace fs = std::filesystem;

// The most points a chunk file may hold, checked by ChunkWriter::write. It also bounds the root
// sample through the stride chosen in writeCloud.
constexpr std::uint32_t kMaxChunkPoints = 65536;
// Clouds with this many points or more default to zstd level 1 instead of 3.
constexpr std::uint64_t kLargeCloud = 1'000'000;
// The number of consecutive point chunks that share one leaf node of the index.
constexpr std::uint32_t kChunksPerLeaf = 2;
// Each point whose global index is a multiple of this value joins its leaf's sample, along with
// the first point of every chunk.
constexpr std::uint32_t kLeafSampleStride = 16;

// ---- SQLite ----

struct SqliteClose {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, SqliteClose>;

// sqlite3_open_v2 can return a handle even when it fails. Wrapping the handle first lets the error
// message come from it, and the handle is still closed. The busy timeout makes calls wait up to 5
// seconds on a locked database instead of failing at once.
Db openDb(const fs::path& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.string().c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK)
        throw std::runtime_error(db ? sqlite3_errmsg(db.get()) : "Cannot allocate SQLite database");
    sqlite3_busy_timeout(db.get(), 5000);
    return db;
}

// Runs one or more statements separated by semicolons. Any error throws std::runtime_error with
// SQLite's message.
void exec(sqlite3* db, const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
}

// Owns one prepared statement. Binds can be chained and use SQLite's 1-based parameter indexes,
// while column reads are 0-based.
class Stmt {
public:
    Stmt(sqlite3* db, const std::string& sql) : db_(db) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
        stmt_.reset(raw);
    }
    Stmt& bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so v need not outlive the call.
        sqlite3_bind_text(stmt_.get(), i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(stmt_.get(), i, v);
        return *this;
    }
    Stmt& bind(int i, double v) {
        sqlite3_bind_double(stmt_.get(), i, v);
        return *this;
    }
    // Runs an insert or update and makes the statement ready for the next one.
    void run() {
        const int rc = sqlite3_step(stmt_.get());
        // The reset comes before the error check, so the statement can be reused even after a
        // failure. Bindings survive a reset, and each caller rebinds every parameter.
        sqlite3_reset(stmt_.get());
        if (rc != SQLITE_DONE && rc != SQLITE_ROW)
            throw std::runtime_error(sqlite3_errmsg(db_));
    }
    // Steps without resetting, to walk the rows of a query: it returns true while a row is current
    // and false once the query is done.
    bool next() {
        const int rc = sqlite3_step(stmt_.get());
        if (rc != SQLITE_DONE && rc != SQLITE_ROW)
            throw std::runtime_error(sqlite3_errmsg(db_));
        return rc == SQLITE_ROW;
    }
    // A NULL column gives an empty string.
    std::string text(int i) const {
        const auto* s = sqlite3_column_text(stmt_.get(), i);
        return s ? reinterpret_cast<const char*>(s) : "";
    }
    std::int64_t integer(int i) const { return sqlite3_column_int64(stmt_.get(), i); }
    double real(int i) const { return sqlite3_column_double(stmt_.get(), i); }

private:
    struct Finalize {
        void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
    };
    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

bool tableExists(sqlite3* db, const std::string& name) {
    Stmt stmt(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?");
    stmt.bind(1, name);
    return stmt.next();
}

// Builds an operation table with kind plus p1 to p13: fourteen columns, in the order
// insertOperations binds them.
std::string operationTableSql(const std::string& name) {
    std::string sql = "CREATE TABLE " + name + "(kind INTEGER NOT NULL";
    for (int i = 1; i <= 13; ++i)
        sql += ", p" + std::to_string(i) + " REAL";
    return sql + ")";
}

// Column 1 takes kind, and columns 2 to 14 take p[0] to p[12]. Rows are inserted in vector order,
// which is the rowid order that later reads use to replay them.
void insertOperations(sqlite3* db, const std::string& table, const std::vector<OperationRow>& rows) {
    Stmt insert(db, "INSERT INTO " + table + " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    for (const OperationRow& row : rows) {
        insert.bind(1, row.kind);
        for (int i = 0; i < 13; ++i)
            insert.bind(i + 2, row.p[i]);
        insert.run();
    }
}

// ---- chunk files ----

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx* c) const noexcept { ZSTD_freeDCtx(c); }
};

// A chunk file holds the four bytes QPC1, the point count as a uint32, the compressed length as a
// uint64, and then one zstd frame of the points' raw bytes, all in host byte order. The
// compression context and the output buffer are reused across writes.
class ChunkWriter {
public:
    ChunkWriter() : context_(ZSTD_createCCtx()) {}

    void write(const fs::path& path, std::span<const Point> points, int level) {
        if (points.empty() || points.size() > kMaxChunkPoints)
            throw std::invalid_argument("A chunk holds 1 to 65536 points");
        const std::size_t raw = points.size() * sizeof(Point);
        // ZSTD_compressBound is the largest frame this input can need, so compression cannot run
        // out of room.
        buffer_.resize(ZSTD_compressBound(raw));
        const std::size_t length =
            ZSTD_compressCCtx(context_.get(), buffer_.data(), buffer_.size(), points.data(), raw, level);
        if (ZSTD_isError(length))
            throw std::runtime_error(ZSTD_getErrorName(length));
        const auto count = static_cast<std::uint32_t>(points.size());
        const auto length64 = static_cast<std::uint64_t>(length);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write("QPC1", 4);
        out.write(reinterpret_cast<const char*>(&count), sizeof count);
        out.write(reinterpret_cast<const char*>(&length64), sizeof length64);
        out.write(buffer_.data(), static_cast<std::streamsize>(length));
        if (!out.flush())
            throw std::runtime_error("Cannot write chunk file " + path.string());
    }

private:
    std::unique_ptr<ZSTD_CCtx, CCtxFree> context_;
    std::vector<char> buffer_;
};

// Reads a file in ChunkWriter's layout. All reads are checked once at the end, and the frame must
// decompress to exactly count points; otherwise it throws std::runtime_error.
std::vector<Point> decodeChunk(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[4];
    std::uint32_t count = 0;
    std::uint64_t length = 0;
    in.read(magic, 4);
    in.read(reinterpret_cast<char*>(&count), sizeof count);
    in.read(reinterpret_cast<char*>(&length), sizeof length);
    std::vector<char> frame(length);
    in.read(frame.data(), static_cast<std::streamsize>(length));
    std::vector<Point> points(count);
    if (!in || std::memcmp(magic, "QPC1", 4) != 0 ||
        ZSTD_decompress(points.data(), count * sizeof(Point), frame.data(), length) != count * sizeof(Point))
        throw std::runtime_error("Cannot decode chunk file " + path.string());
    return points;
}

// ---- edits, applied the way Selvox shows them ----

bool inside(const Point& p, const OperationRow& op, int first) {
    // The box's min corner sits in q[first..first+2] and its max corner in q[first+3..first+5],
    // and points on the faces count as inside. Keep and remove boxes use first = 7; the paint box
    // uses first = 0.
    const auto& q = op.p;
    return q[first] <= p.x && p.x <= q[first + 3] && q[first + 1] <= p.y && p.y <= q[first + 4] &&
           q[first + 2] <= p.z && p.z <= q[first + 5];
}

// Replaces the low 24 bits of the colour and keeps the top byte.
void paint(Point& p, double color) { p.color = (p.color & 0xFF000000u) | static_cast<std::uint32_t>(color); }

// Applies the ops to p in order and returns false as soon as one drops the point, skipping the
// rest. Later ops see coordinates already moved by earlier transforms. Unknown kinds are ignored.
bool applyEdits(Point& p, const std::vector<OperationRow>& ops) {
    for (const OperationRow& op : ops) {
        const auto& q = op.p;
        switch (op.kind) {
        case 1: {
            // d is the offset from the slab origin dotted with the normal, so a normal longer than
            // 1 scales it. A point survives within half the thickness on either side: with origin
            // z 0, normal (0,0,1) and thickness 2, the slab keeps |z| ≤ 1. The negated test also
            // drops a NaN distance.
            const double d = (p.y - q[1]) * q[4] + (p.x - q[0]) * q[3] + (p.z - q[2]) * q[5];
            if (!(std::abs(d) <= 0.5 * q[6]))
                return false;
            break;
        }
        case 2:
            // Kind 2 keeps only the points inside its box; kind 3 removes them.
            if (!inside(p, op, 7))
                return false;
            break;
        case 3:
            if (inside(p, op, 7))
                return false;
            break;
        case 4: {
            // The coordinates are copied first because each new one uses all three old ones.
            // q[0..8] is a row-major 3×3 matrix and q[9..11] is the translation.
            const double x = p.x, y = p.y, z = p.z;
            p.x = q[0] * x + q[1] * y + q[2] * z + q[9];
            p.y = q[3] * x + q[4] * y + q[5] * z + q[10];
            p.z = q[6] * x + q[7] * y + q[8] * z + q[11];
            break;
        }
        case 5: {
            // An inclusive test on squared distances, with the radius in q[3] and the colour in
            // q[4].
            const double dy = p.y - q[1], dx = p.x - q[0], dz = p.z - q[2];
            if (dy * dy + dx * dx + dz * dz <= q[3] * q[3])
                paint(p, q[4]);
            break;
        }
        case 6:
            if (inside(p, op, 0))
                paint(p, q[6]);
            break;
        default:
            break;
        }
    }
    return true;
}

// pointOps, when set, replaces pointSelections entirely. The static empty vector gives a lasting
// reference when neither is set.
const std::vector<OperationRow>& effectiveEdits(const CloudSpec& plan) {
    static const std::vector<OperationRow> none;
    if (plan.pointOps)
        return *plan.pointOps;
    return plan.pointSelections ? *plan.pointSelections : none;
}

// Count and bounds of the points as a reader sees them after the edits.
struct Extent {
    std::uint64_t count = 0;
    // Starts at +infinity for the minima and -infinity for the maxima, so the first surviving
    // point sets both.
    std::array<double, 6> bounds{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};

    void add(std::span<const Point> points, const std::vector<OperationRow>& ops) {
        // Each point is copied, so the edits change only this tally and never the points being
        // written.
        for (Point p : points) {
            if (!applyEdits(p, ops))
                continue;
            ++count;
            const double xyz[3] = {p.x, p.y, p.z};
            for (int a = 0; a < 3; ++a) {
                bounds[a] = std::min(bounds[a], xyz[a]);
                bounds[a + 3] = std::max(bounds[a + 3], xyz[a]);
            }
        }
    }
    // Returns all zeros when no point survived, so infinities never reach the clouds table or the
    // report.
    std::array<double, 6> finalBounds() const { return count ? bounds : std::array<double, 6>{}; }
};

// ---- synthetic points ----

std::uint64_t splitmix(std::uint64_t x) {
    // Adds a constant, then mixes the bits with xor-shifts and multiplies. Equal inputs always
    // give equal outputs.
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Keeps the top 53 bits and scales them by 2^-53, giving a value in [0, 1).
double unit(std::uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

// Millimetre coordinates, as a scanner would deliver them after registration.
double coordinate(double min, double max, double u) {
    // Floors to whole thousandths: with min 0, max 100 and u = 0.123456789, the result is 12.345.
    // The std::min keeps the result at most max.
    return std::min(max, min + std::floor(u * (max - min) * 1000.0) / 1000.0);
}

// 0.5 gives 127.5, which rounds to 128. Values outside [0, 1] are clamped first.
std::uint8_t channel(double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); }

// The point depends only on the seed and the index, so any chunk can be made on its own and in any
// order. a, b and c are three chained mixes of the seed and index.
Point generatePoint(const Generator& g, std::uint64_t index) {
    const std::uint64_t a = splitmix(g.seed * 0x100000001B3ull + index);
    const std::uint64_t b = splitmix(a);
    const std::uint64_t c = splitmix(b);
    Point p;
    p.x = coordinate(g.min[0], g.max[0], unit(a));
    p.y = coordinate(g.min[1], g.max[1], unit(b));
    // A rolling surface with some scatter, so that elevation colours show structure.
    const double wave = 0.5 + 0.3 * std::sin(p.x * 0.7) * std::cos(p.y * 0.5) + 0.2 * (unit(c) - 0.5);
    p.z = coordinate(g.min[2], g.max[2], std::clamp(wave, 0.0, 1.0));
    if (g.color) {
        p.color = *g.color;
    } else {
        const double t = std::clamp(wave, 0.0, 1.0);
        p.color = rgba(channel(0.3 + 0.6 * t), channel(0.8 - 0.5 * t), channel(0.2 + 0.3 * (1 - t)));
    }
    // Bits 16 to 31 of c, scaled from 0..65535 to 0..maxIntensity.
    p.intensity = static_cast<std::uint16_t>(((c >> 16) & 0xFFFF) * g.maxIntensity / 0xFFFF);
    // Bits 40 and up of c, modulo the number of classes. Zero classes give class 0 instead of a
    // division by zero.
    p.classification = static_cast<std::uint8_t>(g.classifications ? (c >> 40) % g.classifications : 0);
    p.returnNumber = 1;
    // Index 100,000 gets time 1.0.
    p.time = static_cast<double>(index) * 1e-5;
    return p;
}

// ---- one cloud ----

struct ChunkRow {
    // node is the index node that owns the file. sample is 1 for a sample file and 0 for stored
    // points. count is the file's number of points.
    std::string file;
    std::int64_t node = 0;
    std::int64_t sample = 0;
    std::int64_t count = 0;
};

// Zero-pads the number to six digits: ("points/c", 42) gives points/c000042.qpc. Longer numbers
// keep all their digits.
std::string numbered(std::string_view prefix, std::uint64_t n) {
    std::string digits = std::to_string(n);
    return std::string(prefix) + std::string(digits.size() < 6 ? 6 - digits.size() : 0, '0') + digits + ".qpc";
}

// Node 1 is the root, with parent 0, not a leaf, at level 0. Nodes 2 to leafNodes + 1 are leaves
// under it at level 1. All tables and rows go into one transaction that is committed at the end.
// Operation tables are created only for the lists the plan sets.
void writeIndex(const fs::path& directory, const CloudSpec& plan, std::vector<ChunkRow> rows,
                std::int64_t leafNodes) {
    Db db = openDb(directory / "index.sqlite");
    exec(db.get(), "PRAGMA journal_mode=WAL; PRAGMA user_version=" + std::to_string(plan.indexVersion) +
                       "; BEGIN;"
                       "CREATE TABLE nodes(id INTEGER PRIMARY KEY, parent INTEGER, leaf INTEGER NOT NULL,"
                       " level INTEGER NOT NULL);"
                       "CREATE TABLE chunks(id INTEGER PRIMARY KEY, node INTEGER NOT NULL, file TEXT NOT NULL,"
                       " sample INTEGER NOT NULL, count INTEGER NOT NULL);");
    Stmt node(db.get(), "INSERT INTO nodes VALUES(?,?,?,?)");
    node.bind(1, std::int64_t{1}).bind(2, std::int64_t{0}).bind(3, std::int64_t{0}).bind(4, std::int64_t{0}).run();
    for (std::int64_t n = 2; n < 2 + leafNodes; ++n)
        node.bind(1, n).bind(2, std::int64_t{1}).bind(3, std::int64_t{1}).bind(4, std::int64_t{1}).run();

    // The fixed seed gives the same shuffled order on every run with the same standard library.
    if (plan.shuffledRows)
        std::shuffle(rows.begin(), rows.end(), std::mt19937(12345));
    Stmt chunk(db.get(), "INSERT INTO chunks(node, file, sample, count) VALUES(?,?,?,?)");
    for (const ChunkRow& row : rows)
        chunk.bind(1, row.node).bind(2, row.file).bind(3, row.sample).bind(4, row.count).run();

    if (plan.pointOps) {
        exec(db.get(), operationTableSql("point_ops"));
        insertOperations(db.get(), "point_ops", *plan.pointOps);
    }
    if (plan.pointSelections) {
        exec(db.get(), operationTableSql("point_selections"));
        insertOperations(db.get(), "point_selections", *plan.pointSelections);
    }
    exec(db.get(), "COMMIT");
}

// The points first..end of the cloud. A caller's source may be slow (a simulated scan casts rays
// for every point), so its points are made on every core; each depends on its index alone.
void fillChunk(const CloudSpec& plan, std::uint64_t first, std::uint64_t end, std::vector<Point>& chunk) {
    // The origins are tried in order: the generator first, then the source, and only then the
    // points vector.
    chunk.resize(end - first);
    if (plan.generator) {
        for (std::uint64_t i = first; i < end; ++i)
            chunk[i - first] = generatePoint(*plan.generator, i);
    } else if (plan.source) {
        // Uses one to eight parts, and at least one even when hardware_concurrency reports 0. The
        // share rounds up: 65,536 points on eight parts gives 8,192 each. The calling thread makes
        // the first part and helpers make the rest.
        const std::uint64_t parts = std::clamp<std::uint64_t>(std::thread::hardware_concurrency(), 1, 8);
        const std::uint64_t share = (end - first + parts - 1) / parts;
        const auto make = [&](std::uint64_t from, std::uint64_t to) {
            for (std::uint64_t i = from; i < to; ++i)
                chunk[i - first] = plan.source->pointAt(i);
        };
        std::vector<std::future<void>> helpers;
        for (std::uint64_t from = first + share; from < end; from += share)
            helpers.push_back(std::async(std::launch::async, make, from, std::min(end, from + share)));
        make(first, std::min(end, first + share));
        // get waits for each helper and rethrows any exception it threw, so no helper outlives the
        // chunk or the references the lambda holds.
        for (std::future<void>& helper : helpers)
            helper.get();
    } else {
        std::copy(plan.points.begin() + static_cast<std::ptrdiff_t>(first),
                  plan.points.begin() + static_cast<std::ptrdiff_t>(end), chunk.begin());
    }
}

// Writes one cloud's directory: point chunks of chunkPoints points each, optional sample files for
// every leaf and for the root, and index.sqlite. Count and bounds are taken after the edits unless
// the plan overrides them.
WrittenCloud writeCloud(const fs::path& directory, const CloudSpec& plan) {
    if (plan.chunkPoints == 0 || plan.chunkPoints > kMaxChunkPoints)
        throw std::invalid_argument("chunkPoints must be 1 to 65536");
    const std::uint64_t total = plan.generator ? plan.generator->count
                                : plan.source  ? plan.source->count
                                               : plan.points.size();
    // An explicit zstdLevel wins. A level of 0 means 1 for a cloud of at least kLargeCloud points
    // and 3 otherwise.
    const int level = plan.zstdLevel != 0 ? plan.zstdLevel : total >= kLargeCloud ? 1 : 3;
    fs::create_directories(directory / "points");
    fs::create_directories(directory / "samples");

    const std::vector<OperationRow>& edits = effectiveEdits(plan);
    ChunkWriter writer;
    Extent extent;
    std::vector<ChunkRow> rows;
    std::vector<Point> chunk, leafSample, rootSample;
    // Taking every rootStride-th point keeps the root sample within kMaxChunkPoints: 3,000,000
    // points give a stride of 46 and 65,218 samples.
    const std::uint64_t rootStride = total / kMaxChunkPoints + 1;
    // Rounds up, so the last chunk may be short. Zero points give zero chunks, no chunk files and
    // an index with only the root node.
    const std::uint64_t chunks = (total + plan.chunkPoints - 1) / plan.chunkPoints;
    std::int64_t leafNodes = 0;

    for (std::uint64_t k = 0; k < chunks; ++k) {
        const std::uint64_t first = k * plan.chunkPoints;
        const std::uint64_t end = std::min(total, first + plan.chunkPoints);
        fillChunk(plan, first, end, chunk);
        for (std::uint64_t i = first; i < end; ++i) {
            if (i == first || i % kLeafSampleStride == 0)
                leafSample.push_back(chunk[i - first]);
            if (i % rootStride == 0)
                rootSample.push_back(chunk[i - first]);
        }
        // Chunks pair up into leaves: chunks 0 and 1 go to node 2, and chunks 2 and 3 to node 3.
        // leafNodes ends as the number of leaves, so 5 chunks give 3.
        const auto node = static_cast<std::int64_t>(2 + k / kChunksPerLeaf);
        leafNodes = node - 1;
        const std::string file = numbered("points/c", k);
        writer.write(directory / platform::pathFromUtf8(file), chunk, level);
        rows.push_back({file, node, 0, static_cast<std::int64_t>(chunk.size())});
        extent.add(chunk, edits);

        // A leaf ends after every second chunk or at the last chunk. Its sample is then cleared,
        // even when sample files are turned off.
        const bool leafDone = (k + 1) % kChunksPerLeaf == 0 || k + 1 == chunks;
        if (leafDone && plan.sampleChunks) {
            const std::string sample = numbered("samples/n", static_cast<std::uint64_t>(node));
            writer.write(directory / platform::pathFromUtf8(sample), leafSample, level);
            rows.push_back({sample, node, 1, static_cast<std::int64_t>(leafSample.size())});
        }
        if (leafDone)
            leafSample.clear();
    }
    if (plan.sampleChunks && !rootSample.empty()) {
        writer.write(directory / "samples/root.qpc", rootSample, level);
        rows.push_back({"samples/root.qpc", 1, 1, static_cast<std::int64_t>(rootSample.size())});
    }
    writeIndex(directory, plan, std::move(rows), leafNodes);

    // countOverride and boundsOverride, when set, replace the values computed after the edits.
    WrittenCloud written{plan.id, plan.name, plan.countOverride.value_or(extent.count),
                         plan.boundsOverride.value_or(extent.finalBounds()), directory, total, chunks};
    return written;
}

// Names a sibling directory after the project file's stem: /a/site.proj gives /a/site_data.
fs::path dataDirectoryOf(const fs::path& projectFile) {
    fs::path data = projectFile.parent_path() / projectFile.stem();
    data += "_data";
    return data;
}

// Binds values in the column order of the clouds table that writeProject creates.
void insertCloudRow(sqlite3* db, const WrittenCloud& cloud) {
    Stmt insert(db, "INSERT INTO clouds VALUES(?,?,?,?,?,?,?,?,?)");
    insert.bind(1, cloud.id).bind(2, cloud.name).bind(3, static_cast<std::int64_t>(cloud.count));
    for (int i = 0; i < 6; ++i)
        insert.bind(4 + i, cloud.bounds[i]);
    insert.run();
}

// Reads SELECT * by position, relying on the same column order. The remaining fields are left
// empty or zero for the caller to fill.
WrittenCloud readCloudRow(sqlite3* db, const std::string& id) {
    Stmt row(db, "SELECT * FROM clouds WHERE id=?");
    row.bind(1, id);
    if (!row.next())
        throw std::runtime_error("No cloud " + id + " in the project");
    return {row.text(0), row.text(1), static_cast<std::uint64_t>(row.integer(2)),
            {row.real(3), row.real(4), row.real(5), row.real(6), row.real(7), row.real(8)}, {}, 0, 0};
}

} // namespace

// A kind 1 row holds the origin in p[0..2], the normal in p[3..5] and the thickness in p[6], with
// the other slots zero.
OperationRow slabCrop(const Vec3& origin, const Vec3& normal, double thickness) {
    return {1, {origin[0], origin[1], origin[2], normal[0], normal[1], normal[2], thickness}};
}

// A kind 2 row leaves p[0..6] at zero and keeps the box in p[7..12], where applyEdits looks for
// it.
OperationRow boxKeep(const Vec3& min, const Vec3& max) {
    return {2, {0, 0, 0, 0, 0, 0, 0, min[0], min[1], min[2], max[0], max[1], max[2]}};
}

OperationRow boxRemove(const Vec3& min, const Vec3& max) {
    OperationRow row = boxKeep(min, max);
    row.kind = 3;
    return row;
}

// Puts the row-major matrix in p[0..8] and the translation in p[9..11].
OperationRow rigidTransform(const std::array<double, 9>& r, const Vec3& t) {
    return {4, {r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], t[0], t[1], t[2]}};
}

// Rotates counter-clockwise by radians about the z axis through the origin, then adds the
// translation.
OperationRow rotationAboutZ(double radians, const Vec3& translation) {
    const double c = std::cos(radians), s = std::sin(radians);
    return rigidTransform({c, -s, 0, s, c, 0, 0, 0, 1}, translation);
}

// The colour is stored as a double holding its low 24 bits, which paint later writes over a
// point's colour.
OperationRow spherePaint(const Vec3& centre, double radius, std::uint32_t color) {
    return {5, {centre[0], centre[1], centre[2], radius, static_cast<double>(color & 0xFFFFFFu)}};
}

OperationRow boxPaint(const Vec3& min, const Vec3& max, std::uint32_t color) {
    return {6, {min[0], min[1], min[2], max[0], max[1], max[2], static_cast<double>(color & 0xFFFFFFu)}};
}

CloudSpec cloudOf(std::string id, std::string name, std::vector<Point> points) {
    CloudSpec plan;
    plan.id = std::move(id);
    plan.name = std::move(name);
    plan.points = std::move(points);
    return plan;
}

CloudSpec generatedCloud(std::string id, std::string name, const Generator& g) {
    CloudSpec plan = cloudOf(std::move(id), std::move(name), {});
    plan.generator = g;
    return plan;
}

Generator generator(std::uint64_t count, const Vec3& min, const Vec3& max, std::uint64_t seed) {
    Generator g;
    g.count = count;
    g.min = min;
    g.max = max;
    g.seed = seed;
    return g;
}

// Writes the two mixed words of n and n + 0x5555 as 32 lowercase hex digits, high nibble first.
// The same n always gives the same id.
std::string cloudId(std::uint64_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (std::uint64_t word : {splitmix(n), splitmix(n + 0x5555)})
        for (int shift = 60; shift >= 0; shift -= 4)
            id.push_back(kHex[(word >> shift) & 0xF]);
    return id;
}

// Refuses a project file that already exists. It then writes the one-line project file, the data
// directory, database.sqlite with its settings and clouds tables, and one cloud directory per plan
// entry, inserting each cloud's row as soon as that cloud is written.
WrittenProject writeProject(const ProjectSpec& plan) {
    if (fs::exists(plan.projectFile))
        throw std::runtime_error("Project exists already: " + plan.projectFile.string());
    WrittenProject project{fs::absolute(plan.projectFile), {}, {}};
    project.dataDirectory = dataDirectoryOf(project.projectFile);
    fs::create_directories(project.dataDirectory / "clouds");
    {
        std::ofstream file(project.projectFile, std::ios::binary);
        file << "QUELMAR_PROJECT 1\n";
        if (!file.flush())
            throw std::runtime_error("Cannot write project file " + plan.projectFile.string());
    }

    Db db = openDb(project.dataDirectory / "database.sqlite");
    exec(db.get(), "PRAGMA journal_mode=WAL; PRAGMA user_version=" + std::to_string(plan.databaseVersion) +
                       "; CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT);"
                       "CREATE TABLE clouds(id TEXT PRIMARY KEY, name TEXT NOT NULL, count INTEGER NOT NULL,"
                       " minx REAL, miny REAL, minz REAL, maxx REAL, maxy REAL, maxz REAL);"
                       "INSERT INTO settings VALUES('units', 'metre');");
    for (const CloudSpec& cloud : plan.clouds) {
        WrittenCloud written = writeCloud(project.dataDirectory / "clouds" / platform::pathFromUtf8(cloud.id), cloud);
        insertCloudRow(db.get(), written);
        project.clouds.push_back(std::move(written));
    }
    return project;
}

WrittenCloud appendPointOperation(const fs::path& projectFile, const std::string& id, const OperationRow& operation) {
    // Uses the same directory layout as writeProject. The cloud row is read first, so an unknown
    // id throws before the index is touched.
    const fs::path dataDirectory = dataDirectoryOf(fs::absolute(projectFile));
    const fs::path directory = dataDirectory / "clouds" / platform::pathFromUtf8(id);
    Db project = openDb(dataDirectory / "database.sqlite");
    WrittenCloud cloud = readCloudRow(project.get(), id);
    cloud.directory = directory;

    Db index = openDb(directory / "index.sqlite");
    // Creating point_ops, copying the selections and adding the new row happen in one transaction.
    exec(index.get(), "BEGIN");
    if (!tableExists(index.get(), "point_ops")) {
        exec(index.get(), operationTableSql("point_ops"));
        // Once point_ops exists the selections are no longer read, so they move over first.
        if (tableExists(index.get(), "point_selections"))
            exec(index.get(), "INSERT INTO point_ops SELECT * FROM point_selections ORDER BY rowid");
    }
    insertOperations(index.get(), "point_ops", {operation});
    exec(index.get(), "COMMIT");

    std::vector<OperationRow> edits;
    {
        // Reading back every op in rowid order replays them in the order they were added, which
        // applyEdits depends on.
        Stmt ops(index.get(), "SELECT * FROM point_ops ORDER BY rowid");
        while (ops.next()) {
            OperationRow op{ops.integer(0), {}};
            for (int i = 0; i < 13; ++i)
                op.p[i] = ops.real(i + 1);
            edits.push_back(op);
        }
    }
    {
        // Counts only stored-point rows (sample = 0). SQLite's total() returns a real, 0.0 when
        // there are no rows, hence real(1).
        Stmt stored(index.get(), "SELECT count(*), total(count) FROM chunks WHERE sample=0");
        stored.next();
        cloud.chunkFiles = static_cast<std::uint64_t>(stored.integer(0));
        cloud.storedPoints = static_cast<std::uint64_t>(stored.real(1));
    }
    // A paint changes neither which points survive nor where they are.
    if (operation.kind == 5 || operation.kind == 6)
        return cloud;

    // Any other kind may change which points survive or where they lie. So every stored chunk is
    // decoded, the count and bounds are rebuilt under all the ops, and the result is written back
    // to the clouds row.
    Extent extent;
    Stmt chunks(index.get(), "SELECT file FROM chunks WHERE sample=0 ORDER BY node,file");
    while (chunks.next())
        extent.add(decodeChunk(directory / platform::pathFromUtf8(chunks.text(0))), edits);
    cloud.count = extent.count;
    cloud.bounds = extent.finalBounds();
    Stmt update(project.get(), "UPDATE clouds SET count=?, minx=?, miny=?, minz=?, maxx=?, maxy=?, maxz=? WHERE id=?");
    update.bind(1, static_cast<std::int64_t>(cloud.count));
    for (int i = 0; i < 6; ++i)
        update.bind(2 + i, cloud.bounds[i]);
    update.bind(8, id).run();
    return cloud;
}

// Removes the cloud's most recent op only when it is a paint. Paints leave count and bounds
// unchanged, so the clouds row needs no update. Stmt throws when the index has no point_ops table.
void undoLastPaint(const fs::path& projectFile, const std::string& id) {
    const fs::path index = dataDirectoryOf(fs::absolute(projectFile)) / "clouds" / platform::pathFromUtf8(id) / "index.sqlite";
    Db db = openDb(index);
    Stmt last(db.get(), "SELECT kind FROM point_ops ORDER BY rowid DESC LIMIT 1");
    if (!last.next() || (last.integer(0) != 5 && last.integer(0) != 6))
        throw std::runtime_error("The cloud's last edit is not a paint: " + id);
    exec(db.get(), "DELETE FROM point_ops WHERE rowid = (SELECT max(rowid) FROM point_ops)");
}

// Uses a fresh ChunkWriter for each call, with the same limit of 1 to 65536 points and the same
// file layout.
void writeChunkFile(const fs::path& path, const std::vector<Point>& points, int zstdLevel) {
    ChunkWriter().write(path, points, zstdLevel);
}

} // namespace quelmar::writer
