// Memory of a thinner, per kept point. The point itself is a 32-byte record in a 512 KiB block.
// The table has S entries of 4 bytes and doubles when the kept count reaches 4S/5: it holds
// 4S / (4S/5) = 5 bytes per kept point just before it doubles and 8S / (4S/5) = 10 just after,
// and while it doubles the old and the new table live side by side, (4S + 8S) / (4S/5) = 15
// bytes per kept point. Records and table stay within 32 + 15 = 47 bytes per kept point. The
// constant beside it: the unfilled rest of the last block (up to 512 KiB), the first table
// (4 KiB) and the block list, 8 bytes per 16,384 points (even counting the old list while it
// doubles, under 0.002 bytes per point). Doubling at 3/4 would need 32 + 12S / (3S/4) = 48 at
// the moment of growth, with nothing to spare for the rest.
//
// An entry holds the kept point's index plus one (0 marks a free entry) in its low bits and, in
// the bits the index does not need yet, the low bits of the cube's hash: most entries of other
// cubes are passed over without looking at their points. The table takes its positions from the
// high half of the hash.
#include "thinning/detail/cells.h"
#include "thinning/thinning.h"

#include "input_limits/input_limits.h"

#include <algorithm>
#include <bit>
#include <span>
#include <stdexcept>
#include <string>

namespace quelmar {

using thinning_detail::fastStepIndex;
using thinning_detail::floorDiv;
using thinning_detail::hashCube;

namespace {

constexpr std::uint64_t kFirstSlots = 1024;
constexpr std::uint64_t kMostSlots = std::uint64_t{1} << 32;
static_assert(kMostSlots / 5 * 4 >= Thinner::kMaxKept);

CubeGrid checkedGrid(CubeGrid grid) {
    if (!(std::isfinite(grid.unit) && grid.unit > 0))
        throw std::invalid_argument("Invalid thinning spacing " + shortestText(grid.unit) +
                                    ": it must be a finite number greater than zero");
    if (grid.multiple < 1 || grid.multiple > (std::uint64_t{1} << 53) ||
        !std::isfinite(grid.unit * static_cast<double>(grid.multiple)))
        throw std::invalid_argument("Invalid thinning cube multiple " + std::to_string(grid.multiple) +
                                    " for a unit of " + shortestText(grid.unit));
    return grid;
}

double square(double value) noexcept {
    return value * value;
}

} // namespace

Thinner::Thinner(double spacing, std::uint64_t maxKept) : Thinner(CubeGrid{spacing, 1}, maxKept) {}

Thinner::Thinner(CubeGrid grid, std::uint64_t maxKept)
    : grid_(checkedGrid(grid)), spacing_(grid_.unit * static_cast<double>(grid_.multiple)),
      inverse_(thinning_detail::stepInverse(grid_.unit)), cap_(maxKept) {}

Thinner::~Thinner() = default;
Thinner::Thinner(Thinner&&) noexcept = default;
Thinner& Thinner::operator=(Thinner&&) noexcept = default;

// The cube of a point, when it has one. A kept point had one when it came in, and has it still.
inline bool Thinner::cubeOf(double x, double y, double z, Cube& cube) const noexcept {
    if (!fastStepIndex(x, grid_.unit, inverse_, cube.x) || !fastStepIndex(y, grid_.unit, inverse_, cube.y) ||
        !fastStepIndex(z, grid_.unit, inverse_, cube.z))
        return false;
    if (grid_.multiple != 1) {
        const auto multiple = static_cast<std::int64_t>(grid_.multiple);
        cube = {floorDiv(cube.x, multiple), floorDiv(cube.y, multiple), floorDiv(cube.z, multiple)};
    }
    return true;
}

// Whether the kept point lies in the cube.
inline bool Thinner::holds(const KeptPoints::Record& kept, const Cube& cube) const noexcept {
    const auto multiple = static_cast<double>(grid_.multiple);
    const double lows[3] = {static_cast<double>(cube.x) * multiple, static_cast<double>(cube.y) * multiple,
                            static_cast<double>(cube.z) * multiple};
    if (std::abs(lows[0]) < 0x1p51 && std::abs(lows[1]) < 0x1p51 && std::abs(lows[2]) < 0x1p51)
        return thinning_detail::stepWithin(kept.x, grid_.unit, inverse_, lows[0], multiple) &&
               thinning_detail::stepWithin(kept.y, grid_.unit, inverse_, lows[1], multiple) &&
               thinning_detail::stepWithin(kept.z, grid_.unit, inverse_, lows[2], multiple);
    Cube keptCube{};
    cubeOf(kept.x, kept.y, kept.z, keptCube);
    return keptCube == cube;
}

inline Thinner::Home Thinner::homeOf(const Cube& cube) const noexcept {
    const std::uint64_t hash = hashCube(cube.x, cube.y, cube.z);
    return {((hash >> 32) * slotCount_) >> 32, static_cast<std::uint32_t>(hash)}; // slotCount_ <= 2^32
}

bool Thinner::add(const Point& point) {
    if (overCap_)
        return false;
    Cube cube;
    if (!cubeOf(point.x, point.y, point.z, cube))
        thinning_detail::throwNoCube(point.x, point.y, point.z, grid_.unit, spacing_);
    if (!slots_)
        allocateTable(kFirstSlots);
    return addInCube(point, cube, homeOf(cube));
}

bool Thinner::addAll(std::span<const Point> points) {
    // A table entry far from the last ones looked at is a trip to main memory. The entries of a
    // group of points are asked for together, before the points go in one by one as add() takes
    // them, so that those trips overlap.
    constexpr std::size_t kGroup = 16;
    Cube cubes[kGroup];
    Home homes[kGroup];
    for (std::size_t start = 0; start < points.size(); start += kGroup) {
        if (overCap_)
            return false;
        if (!slots_)
            allocateTable(kFirstSlots);
        const std::size_t count = std::min(kGroup, points.size() - start);
        std::size_t withCube = 0;
        for (; withCube < count; ++withCube) {
            const Point& p = points[start + withCube];
            if (!cubeOf(p.x, p.y, p.z, cubes[withCube]))
                break;
            homes[withCube] = homeOf(cubes[withCube]);
            thinning_detail::prefetch(&slots_[homes[withCube].slot]);
        }
        const std::uint64_t slots = slotCount_;
        for (std::size_t i = 0; i < withCube; ++i)
            // A home found before the table grew is no longer one.
            if (!addInCube(points[start + i], cubes[i], slots == slotCount_ ? homes[i] : homeOf(cubes[i])))
                return false;
        if (withCube < count)
            add(points[start + withCube]); // throws
    }
    return !overCap_;
}

bool Thinner::addInCube(const Point& point, const Cube& cube, const Home& home) {
    // A scan hands out neighbouring points one after another: many fall in the cube of the last.
    std::uint32_t index = lastIndex_;
    if (!(haveLast_ && cube == lastCube_)) {
        const std::uint32_t tag = home.hashBits & ~indexMask_;
        std::uint64_t slot = home.slot;
        for (;;) {
            const std::uint32_t entry = slots_[slot];
            if (entry == 0)
                return occupy(point, cube, home, slot);
            if ((entry & ~indexMask_) == tag) {
                index = (entry & indexMask_) - 1;
                if (holds(kept_.record(index), cube))
                    break;
            }
            if (++slot == slotCount_)
                slot = 0;
        }
        lastCube_ = cube;
        lastIndex_ = index;
        haveLast_ = true;
    }

    KeptPoints::Record& kept = kept_.record(index);
    const double cx = (static_cast<double>(cube.x) + 0.5) * spacing_;
    const double cy = (static_cast<double>(cube.y) + 0.5) * spacing_;
    const double cz = (static_cast<double>(cube.z) + 0.5) * spacing_;
    const double offered = square(point.x - cx) + square(point.y - cy) + square(point.z - cz);
    const double held = square(kept.x - cx) + square(kept.y - cy) + square(kept.z - cz);
    if (offered < held)
        kept = {point.x, point.y, point.z, point.color, point.intensity, point.classification, point.returnNumber};
    return true;
}

// A cube occupied for the first time, whose search ended at the free entry slot.
bool Thinner::occupy(const Point& point, const Cube& cube, const Home& home, std::uint64_t slot) {
    if (kept_.size() >= cap_) {
        goOverCap();
        return false;
    }
    if (kept_.size() == growAt_) {
        grow();
        slot = findFree(homeOf(cube).slot);
    }
    const auto index = static_cast<std::uint32_t>(kept_.size());
    if (index % KeptPoints::kBlockPoints == 0) {
        // A new block, and maybe a longer block list while the old one is still held.
        const std::uint64_t oldList =
            kept_.blocks_.size() == kept_.blocks_.capacity() ? kept_.blocks_.capacity() * sizeof(kept_.blocks_[0]) : 0;
        kept_.append(point);
        notePeak(capacityBytes() + oldList);
    } else {
        kept_.append(point);
    }
    slots_[slot] = (home.hashBits & ~indexMask_) | (index + 1);
    lastCube_ = cube;
    lastIndex_ = index;
    haveLast_ = true;
    return true;
}

std::uint64_t Thinner::findFree(std::uint64_t slot) const noexcept {
    while (slots_[slot] != 0)
        if (++slot == slotCount_)
            slot = 0;
    return slot;
}

void Thinner::allocateTable(std::uint64_t slots) {
    slots_ = std::make_unique<std::uint32_t[]>(slots);
    slotCount_ = slots;
    growAt_ = slots / 5 * 4;
    // Room for every index + 1 up to growAt_; the bits above are the tag.
    const auto indexBits = std::bit_width(growAt_);
    indexMask_ = indexBits >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << indexBits) - 1;
    notePeak(capacityBytes());
}

void Thinner::grow() {
    if (slotCount_ == kMostSlots)
        throw std::runtime_error("A thinning keeps at most " + std::to_string(kMaxKept) + " points");
    notePeak(capacityBytes() + 2 * slotCount_ * sizeof(std::uint32_t)); // both tables, for a moment
    allocateTable(2 * slotCount_);
    // The entries of the points a little ahead are asked for from memory while this one goes in.
    constexpr std::uint64_t kAhead = 16;
    Home ahead[kAhead];
    const std::uint64_t count = kept_.size();
    for (std::uint64_t index = 0; index < count + kAhead; ++index) {
        if (index >= kAhead) {
            const Home& home = ahead[index % kAhead];
            const auto entry = static_cast<std::uint32_t>(index - kAhead + 1);
            slots_[findFree(home.slot)] = (home.hashBits & ~indexMask_) | entry;
        }
        if (index < count) {
            const KeptPoints::Record& kept = kept_.record(index);
            Cube cube{};
            cubeOf(kept.x, kept.y, kept.z, cube);
            ahead[index % kAhead] = homeOf(cube);
            thinning_detail::prefetch(&slots_[ahead[index % kAhead].slot]);
        }
    }
}

void Thinner::goOverCap() noexcept {
    overCap_ = true;
    kept_ = KeptPoints();
    slots_.reset();
    slotCount_ = 0;
    growAt_ = 0;
    haveLast_ = false;
}

void Thinner::notePeak(std::uint64_t bytes) noexcept {
    peakBytes_ = std::max(peakBytes_, bytes);
}

std::uint64_t Thinner::capacityBytes() const noexcept {
    return kept_.capacityBytes() + slotCount_ * sizeof(std::uint32_t);
}

KeptPoints Thinner::take() {
    if (overCap_)
        throw std::logic_error("A thinner over its cap has no kept points");
    KeptPoints points = std::move(kept_);
    slots_.reset();
    slotCount_ = 0;
    growAt_ = 0;
    haveLast_ = false;
    return points;
}

} // namespace quelmar
