// Thinning a point cloud for Archicad: one point per occupied cube of a spacing, and the choice of
// the finest spacing of a fixed ladder whose thinning stays within a point budget.
#pragma once

#include "point_core/point.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace quelmar {

// The spacings the budget thinning tries, in metres, finest first, in 1-2-5 steps. The ladder
// runs on past 100 m to 1 km so that small budgets (a preview of a few thousand points) still
// fit a cloud of a region several kilometres across: at 100 m the ground of a 10 km site alone
// occupies 10,000 cubes.
inline constexpr std::array<double, 19> kThinningLadderMetres = {
    0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};

// Cubes of side multiple × unit, aligned at whole multiples of that side from the origin. A
// coordinate's step index is floor(coordinate / unit) as a 64-bit integer; its cube index is the
// step index divided by multiple, rounded down. With a multiple of 1 the cube index is simply
// floor(coordinate / unit). The ladder's grids share one unit, the millimetre, so that a cube of a
// ladder spacing is exactly the union of the cubes of every ladder spacing that divides it.
struct CubeGrid {
    double unit = 0;
    std::uint64_t multiple = 1;
};

// The grid of the ladder spacing kThinningLadderMetres[level] for coordinates in units of
// metresPerUnit metres: a millimetre unit and the spacing's whole number of millimetres.
CubeGrid ladderGrid(std::size_t level, double metresPerUnit);

// The grid of cubes of side spacingMetres for coordinates in units of metresPerUnit metres. A
// spacing of the ladder has the ladder's grid, so that thinning to it keeps exactly the points a
// budget that settles on it keeps; any other spacing has cubes of its side from the origin.
CubeGrid spacingGrid(double spacingMetres, double metresPerUnit);

// Points in a compact form: coordinates, colour, intensity, classification and return number.
// The time is not kept (it reads back as 0). The points live in fixed-size blocks, so the store
// grows without ever copying what it holds.
class KeptPoints {
public:
    KeptPoints() = default;
    KeptPoints(KeptPoints&& other) noexcept
        : blocks_(std::move(other.blocks_)), size_(std::exchange(other.size_, 0)) {}
    KeptPoints& operator=(KeptPoints&& other) noexcept {
        blocks_ = std::move(other.blocks_);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    std::uint64_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    Point operator[](std::uint64_t index) const;
    // Passes every point to the sink, in order.
    void visit(const PointSink& sink) const;
    void append(const Point& point);
    // Bytes allocated for the points and the block list.
    std::uint64_t capacityBytes() const noexcept;

private:
    friend class Thinner;

    // The first 32 bytes of a Point. Aligned to its size, a record never straddles two cache
    // lines: the kept point a thinner compares with costs one trip to memory, not two for every
    // other record.
    struct alignas(32) Record {
        double x;
        double y;
        double z;
        std::uint32_t color;
        std::uint16_t intensity;
        std::uint8_t classification;
        std::uint8_t returnNumber;
    };
    static_assert(sizeof(Record) == 32);
    static constexpr unsigned kBlockShift = 14; // 16,384 points, 512 KiB a block
    static constexpr std::uint64_t kBlockPoints = std::uint64_t{1} << kBlockShift;

    Record& record(std::uint64_t index) noexcept {
        return blocks_[index >> kBlockShift][index & (kBlockPoints - 1)];
    }
    const Record& record(std::uint64_t index) const noexcept {
        return blocks_[index >> kBlockShift][index & (kBlockPoints - 1)];
    }

    std::vector<std::unique_ptr<Record[]>> blocks_;
    std::uint64_t size_ = 0;
};

// Keeps one point per occupied cube: of the points in a cube, the one nearest the cube's centre
// (squared distance in double; the first of equally near points), unchanged. The kept points come
// out in the order their cubes were first occupied, so the same points in the same order give the
// same result every time.
//
// Memory stays within 48 bytes per kept point plus a constant, however many points go in: a kept
// point is a 32-byte record, and a cube is found through an open-addressing table of 32-bit
// entries that holds no cube index (it is recomputed from the kept point, which lies in its cube).
//
// With a maximum, the thinner goes over the cap when one more cube than that is occupied: add
// returns false from then on, and the thinner releases its memory and ignores further points.
class Thinner {
public:
    static constexpr std::uint64_t kNoCap = std::numeric_limits<std::uint64_t>::max();
    // The most cubes one thinner can hold: four fifths of its largest table, 2^32 entries.
    static constexpr std::uint64_t kMaxKept = (std::uint64_t{1} << 32) / 5 * 4;

    // Cubes of side spacing (finite and greater than zero, else std::invalid_argument).
    explicit Thinner(double spacing, std::uint64_t maxKept = kNoCap);
    // Cubes of a grid (finite unit greater than zero, multiple from 1 to 2^53, finite side).
    explicit Thinner(CubeGrid grid, std::uint64_t maxKept = kNoCap);
    ~Thinner();
    Thinner(Thinner&&) noexcept;
    Thinner& operator=(Thinner&&) noexcept;

    // Takes the point into account. Returns false when the thinner is over its cap. Throws a
    // runtime error, and changes nothing, for a point with a coordinate that is not finite or
    // whose cube index does not fit in 64 bits, and when more than kMaxKept cubes are occupied.
    bool add(const Point& point);
    // add() for each point in turn, with the same result, faster: the table entries of a few
    // points at a time are fetched from memory together. A point without a cube throws after the
    // points before it went in.
    bool addAll(std::span<const Point> points);

    bool overCap() const noexcept { return overCap_; }
    std::uint64_t keptCount() const noexcept { return kept_.size(); }
    // Bytes the thinner holds now, and the most it has held at once (a table's growth, when the
    // old and the new table live side by side, included).
    std::uint64_t capacityBytes() const noexcept;
    std::uint64_t peakBytes() const noexcept { return peakBytes_; }

    // Hands out the kept points, in the order their cubes were first occupied, and starts afresh.
    // Throws std::logic_error when the thinner is over its cap.
    KeptPoints take();

private:
    struct Cube {
        std::int64_t x;
        std::int64_t y;
        std::int64_t z;
        bool operator==(const Cube&) const = default;
    };
    struct Home {
        std::uint64_t slot;     // where the search for the cube's entry starts
        std::uint32_t hashBits; // the cube's hash bits that its entry's tag is taken from
    };

    bool cubeOf(double x, double y, double z, Cube& cube) const noexcept;
    bool holds(const KeptPoints::Record& kept, const Cube& cube) const noexcept;
    Home homeOf(const Cube& cube) const noexcept;
    bool addInCube(const Point& point, const Cube& cube, const Home& home);
    bool occupy(const Point& point, const Cube& cube, const Home& home, std::uint64_t slot);
    std::uint64_t findFree(std::uint64_t slot) const noexcept;
    void allocateTable(std::uint64_t slots);
    void grow();
    void goOverCap() noexcept;
    void notePeak(std::uint64_t bytes) noexcept;

    CubeGrid grid_;
    double spacing_ = 0;
    double inverse_ = 0; // 1 / unit, for the cube indices
    std::uint64_t cap_ = kNoCap;
    KeptPoints kept_;
    std::unique_ptr<std::uint32_t[]> slots_;
    std::uint64_t slotCount_ = 0;
    std::uint64_t growAt_ = 0;    // the count of kept points that makes the table grow
    std::uint32_t indexMask_ = 0; // an entry is (tag bits of the hash) | (index + 1); 0 is free
    Cube lastCube_{};
    std::uint32_t lastIndex_ = 0;
    bool haveLast_ = false;
    bool overCap_ = false;
    std::uint64_t peakBytes_ = 0;
};

// A thinner on a thread of its own, so that the points of one batch are thinned while the caller
// reads the next: reading a file and thinning its points each keep a core busy. It keeps the same
// points, in the same order, as a Thinner given the same batches. What a Thinner tells at once
// comes later here: going over the cap, and a point without a cube, are learnt when the next
// batch is handed over, or at finish().
class ThinningThread {
public:
    explicit ThinningThread(CubeGrid grid, std::uint64_t maxKept = Thinner::kNoCap);
    // Waits for the batch in hand, if any, and ends the thread.
    ~ThinningThread();
    ThinningThread(const ThinningThread&) = delete;
    ThinningThread& operator=(const ThinningThread&) = delete;

    // Waits for the batch before to be thinned, then hands over a copy of this one. Returns false,
    // handing nothing over, when the thinner went over its cap; throws what the thinner threw.
    bool addAll(std::span<const Point> points);
    // Waits for the batch in hand. Returns false when the thinner went over its cap; throws what
    // the thinner threw.
    bool finish();
    // finish(), then Thinner::take().
    KeptPoints take();

private:
    void run();
    bool waitForBatch(std::unique_lock<std::mutex>& lock);

    Thinner thinner_;
    std::vector<Point> batch_; // the batch handed over
    std::mutex mutex_;
    std::condition_variable changed_;
    bool handedOver_ = false; // batch_ waits for the thread or is being thinned
    bool ending_ = false;
    bool overCap_ = false;
    std::exception_ptr failure_;
    std::thread thread_; // last, so that it starts once everything it uses is in place
};

// One pass over a cloud: calls the sink once per point, with the same points in the same order
// on every call (for a point file, a fresh read of the file). The sink throws to end a pass
// early; the pass must let that exception through unchanged.
using PointPass = std::function<void(const PointSink& sink)>;

struct ThinningResult {
    KeptPoints points;
    double spacingMetres = 0; // the ladder spacing chosen; 0 when every point is kept
    std::uint64_t inputCount = 0;
    std::uint64_t keptCount = 0;
    unsigned thinningPasses = 0; // passes after the counting pass, those ended early included
};

// Thins the cloud with the finest ladder spacing whose thinning keeps at most budget points, in
// the cloud's units (metresPerUnit metres each, finite and greater than zero, else
// std::invalid_argument). A cloud of at most budget points is kept whole, in its own order, with
// no thinning. Throws a runtime error when even the coarsest spacing keeps more than budget points,
// when a coordinate has no millimetre cube index, and when a later pass sees other points than
// the first.
//
// The passes. The first counts the points, keeps them while there are at most budget of them,
// and estimates for every spacing how many cubes its thinning occupies (a small HyperLogLog
// sketch per spacing, about 1% off). The estimate names the likely spacing: the finest estimated
// to fit. Counts do not always fall as the spacing grows (2 mm cubes do not nest in 5 mm cubes),
// so that spacing is the answer only once every finer spacing is known to keep too many. A
// thinning pass that goes over the budget stops at once and settles the spacing and every ladder
// spacing that divides it; one that fits settles every ladder spacing that it divides. So the
// finer passes run first: usually the next finer spacing (stopped after a fraction of the cloud),
// for a likely spacing that is a power of ten also the one with a 2 below it (0.2 m below 1 m,
// stopped sooner still), then the likely spacing, whose kept points are the result. Memory holds
// the points of one pass at a time: the counting pass's while they fit the budget (32 bytes each),
// then a thinner's (within 48 bytes per kept point).
ThinningResult thinToBudget(const PointPass& pass, std::uint64_t budget, double metresPerUnit);

} // namespace quelmar
