// Loading and applying the point operations recorded in a cloud's index.
#include "storage/detail/point_operations.h"
#include "storage/detail/sqlite.h"
#include "storage/storage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace quelmar {
namespace {

using Vec3 = std::array<double, 3>;

// Returns true for an empty span, since no value is there to fail the test.
bool finite(std::span<const double> values) {
    for (double v : values)
        if (!std::isfinite(v))
            return false;
    return true;
}

// Bounds may be equal on an axis, so a flat or single-point box passes. A NaN bound fails at the
// finiteness check before any comparison.
bool validBox(const Vec3& min, const Vec3& max) {
    return finite(min) && finite(max) && min[0] <= max[0] && min[1] <= max[1] && min[2] <= max[2];
}

// The normal must have unit length within 1e-8 because InSlab uses its dot product as the distance
// from the plane. With a normal of length 2, the kept slab would be half as thick. Thickness must
// be strictly positive.
bool validSlab(const PointOperation& op) {
    const Vec3& n = op.planeNormal;
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    return finite(op.planeOrigin) && finite(n) && std::abs(length - 1.0) <= 1e-8 &&
           std::isfinite(op.thickness) && op.thickness > 0;
}

// Accepts only proper rotations. Each row must have unit length and the rows must be pairwise
// orthogonal. The cross product of the first two rows must then point along the third, so the
// determinant is +1. The identity passes. Swapping two rows of it gives a cross product equal to
// minus the third row, so the final dot product is -1 and the check fails.
bool validRotation(const std::array<double, 9>& r) {
    if (!finite(r))
        return false;
    const auto row = [&](int i) { return Vec3{r[3 * i], r[3 * i + 1], r[3 * i + 2]}; };
    const auto dot = [](const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    const Vec3 r1 = row(0), r2 = row(1), r3 = row(2);
    for (const Vec3& v : {r1, r2, r3})
        if (std::abs(dot(v, v) - 1.0) > 1e-8)
            return false;
    if (!(std::abs(dot(r1, r2)) < 1e-8 && std::abs(dot(r1, r3)) < 1e-8 && std::abs(dot(r2, r3)) < 1e-8))
        return false;
    const Vec3 cross{r1[1] * r2[2] - r1[2] * r2[1], r1[2] * r2[0] - r1[0] * r2[2],
                     r1[0] * r2[1] - r1[1] * r2[0]};
    return dot(cross, r3) > 0.99999999;
}

// The colour must be a whole number in 0..0xFFFFFF. The cast in readPointOp is then exact, and
// painting never reaches the top byte.
bool validPaintColor(double color) {
    return std::isfinite(color) && color >= 0 && color <= 16777215.0 && std::floor(color) == color;
}

// Parameters p1..p13 of a row; a parameter the row does not have reads as NaN, so that the
// checks of its kind reject it.
std::array<double, 14> readParameters(const detail::Statement& row) {
    // Slot 0 stays NaN because column 0 holds the kind. Columns past 13 are ignored. A row of 8
    // columns fills p[1..7] and leaves p[8..13] as NaN, so a box crop read from it fails validBox.
    std::array<double, 14> p;
    p.fill(std::numeric_limits<double>::quiet_NaN());
    const int columns = std::min(row.columns(), 14);
    for (int i = 1; i < columns; ++i)
        p[i] = row.real(i);
    return p;
}

// A kind that does not fit 32 bits is not any of the known kinds once narrowed.
std::uint32_t readKind(const detail::Statement& row) {
    // A negative kind, or one above the 32-bit maximum, becomes 0. No case matches 0, so readCrop
    // rejects it.
    const std::int64_t kind = row.integer(0);
    return kind >= 0 && kind <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(kind) : 0;
}

// Kinds 1 to 3, from either table; false when the row breaks the crop's invariants.
bool readCrop(std::uint32_t kind, const std::array<double, 14>& p, PointOperation& op) {
    // All thirteen parameters are copied whatever the kind, but only the fields of that kind are
    // checked.
    if (kind < kSlabCrop || kind > kBoxRemove)
        return false;
    op.kind = op.cropMode = kind;
    op.planeOrigin = {p[1], p[2], p[3]};
    op.planeNormal = {p[4], p[5], p[6]};
    op.thickness = p[7];
    op.cropMin = {p[8], p[9], p[10]};
    op.cropMax = {p[11], p[12], p[13]};
    return kind == kSlabCrop ? validSlab(op) : validBox(op.cropMin, op.cropMax);
}

PointOperation readPointOp(const detail::Statement& row) {
    // Accepts all six kinds. Any kind that is neither a transform nor a paint goes to readCrop, so
    // an unknown kind throws "Invalid point operation".
    const std::uint32_t kind = readKind(row);
    const std::array<double, 14> p = readParameters(row);
    PointOperation op;
    if (kind == kRigidTransform) {
        op.kind = kind;
        op.rotation = {p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9]};
        op.translation = {p[10], p[11], p[12]};
        if (!finite(op.translation) || !validRotation(op.rotation))
            throw std::runtime_error("Invalid cloud transform");
    } else if (kind == kSpherePaint || kind == kBoxPaint) {
        // The colour follows the region's parameters: p5 after a sphere's centre and radius, p7
        // after a box's two corners.
        const double color = kind == kSpherePaint ? p[5] : p[7];
        if (!validPaintColor(color))
            throw std::runtime_error("Invalid paint color");
        op.kind = op.paintRegion = kind;
        op.paintColor = static_cast<std::uint32_t>(color);
        bool valid = false;
        if (kind == kSpherePaint) {
            op.sphereCentre = {p[1], p[2], p[3]};
            op.sphereRadius = p[4];
            valid = finite(op.sphereCentre) && std::isfinite(op.sphereRadius) && op.sphereRadius > 0;
        } else {
            op.paintMin = {p[1], p[2], p[3]};
            op.paintMax = {p[4], p[5], p[6]};
            valid = validBox(op.paintMin, op.paintMax);
        }
        if (!valid)
            throw std::runtime_error("Invalid paint region");
    } else if (!readCrop(kind, p, op)) {
        throw std::runtime_error("Invalid point operation");
    }
    return op;
}

// The user version must be 1 to 4 before the table is even looked for. An unsupported version
// therefore throws even when there are no selections to read.
std::vector<PointOperation> loadSelections(sqlite3* db) {
    const std::optional<std::int64_t> version = detail::userVersion(db);
    if (!version || *version < 1 || *version > 4)
        throw std::runtime_error("Unsupported cloud format");
    std::vector<PointOperation> operations;
    if (!detail::hasRow(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='point_selections'"))
        return operations;
    detail::Statement rows(db, "SELECT * FROM point_selections ORDER BY rowid");
    while (rows.step()) {
        PointOperation op;
        if (!readCrop(readKind(rows), readParameters(rows), op))
            throw std::runtime_error("Invalid point selection");
        operations.push_back(op);
    }
    return operations;
}

// Bounds are inclusive. A NaN coordinate fails every comparison, so such a point is outside any
// box.
bool inBox(const Point& p, const Vec3& min, const Vec3& max) noexcept {
    return min[0] <= p.x && p.x <= max[0] && min[1] <= p.y && p.y <= max[1] && min[2] <= p.z &&
           p.z <= max[2];
}

// The tests of the operations' regions, shared by the point-by-point and the batch application so
// that both decide alike. Each takes its parameters by value: a test built once per batch then
// keeps them in registers, where a reference to the operation would have them loaded again for
// every point (the points are doubles too, so the compiler cannot tell that writing a point
// leaves the operation unchanged).
struct InBox {
    Vec3 min, max;
    bool operator()(const Point& p) const noexcept { return inBox(p, min, max); }
};

struct OutsideBox {
    Vec3 min, max;
    bool operator()(const Point& p) const noexcept { return !inBox(p, min, max); }
};

// Squared distance is compared with squared radius, so no square root is taken. Points exactly on
// the surface count as inside.
struct InSphere {
    Vec3 centre;
    double radius;
    bool operator()(const Point& p) const noexcept {
        const double dy = p.y - centre[1], dx = p.x - centre[0], dz = p.z - centre[2];
        return dy * dy + dx * dx + dz * dz <= radius * radius;
    }
};

// Signed distance along the unit normal. Thickness 2 keeps points whose distance lies in -1..1, on
// both sides of the plane.
struct InSlab {
    Vec3 origin, normal;
    double thickness;
    bool operator()(const Point& p) const noexcept {
        const double distance =
            (p.y - origin[1]) * normal[1] + (p.x - origin[0]) * normal[0] + (p.z - origin[2]) * normal[2];
        return std::abs(distance) <= 0.5 * thickness;
    }
};

// x, y and z are copied first because p.x is overwritten before p.y and p.z are computed from the
// old values.
struct RigidTransform {
    std::array<double, 9> r;
    Vec3 t;
    void operator()(Point& p) const noexcept {
        const double x = p.x, y = p.y, z = p.z;
        p.x = r[0] * x + r[1] * y + r[2] * z + t[0];
        p.y = r[3] * x + r[4] * y + r[5] * z + t[1];
        p.z = r[6] * x + r[7] * y + r[8] * z + t[2];
    }
};

// Keeps the top byte of the point's colour. paintColor fits in 24 bits, so it cannot disturb that
// byte.
void paint(Point& p, std::uint32_t color) noexcept { p.color = (p.color & 0xFF000000u) | color; }

InBox paintBox(const PointOperation& op) { return {op.paintMin, op.paintMax}; }
InSphere paintSphere(const PointOperation& op) { return {op.sphereCentre, op.sphereRadius}; }
InSlab slab(const PointOperation& op) { return {op.planeOrigin, op.planeNormal, op.thickness}; }
InBox cropBox(const PointOperation& op) { return {op.cropMin, op.cropMax}; }
OutsideBox cropOutside(const PointOperation& op) { return {op.cropMin, op.cropMax}; }
RigidTransform transformOf(const PointOperation& op) { return {op.rotation, op.translation}; }

// The region test is taken by value, so its parameters stay the same for the whole loop.
template <class Inside>
void paintWhere(std::span<Point> points, Inside inside, std::uint32_t color) noexcept {
    for (Point& p : points)
        if (inside(p))
            paint(p, color);
}

// Moves the points that pass, in order, to the front; returns how many pass.
template <class Keep>
std::size_t keepWhere(std::span<Point> points, Keep keep) noexcept {
    // A stable compaction. The write index never passes the read index, so no unread point is
    // overwritten. For the pattern drop, keep, keep, points 1 and 2 move to slots 0 and 1 and the
    // result is 2. Slots past the result keep stale values.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < points.size(); ++i)
        if (keep(points[i]))
            points[kept++] = points[i];
    return kept;
}

} // namespace

// The table is looked for without a type filter, as cloudEditState does, so both choose the same
// source. Rows of point_ops go through readPointOp with no user-version check. Any invalid row
// throws, which aborts the whole load.
std::vector<PointOperation> loadPointOperations(const std::filesystem::path& cloudDirectory) {
    const Database db = openDatabase(cloudDirectory / "index.sqlite", true);
    if (!detail::hasRow(db.get(), "SELECT 1 FROM sqlite_master WHERE name='point_ops'"))
        return loadSelections(db.get());
    std::vector<PointOperation> operations;
    detail::Statement rows(db.get(), "SELECT * FROM point_ops ORDER BY rowid");
    while (rows.step())
        operations.push_back(readPointOp(rows));
    return operations;
}

// Returns at the first crop that drops the point, so later operations are skipped. Earlier
// transforms and paints have already changed the point by then. Unknown kinds pass the point
// through unchanged.
bool applyPointOperations(Point& p, std::span<const PointOperation> operations) noexcept {
    for (const PointOperation& op : operations) {
        switch (op.kind) {
        case kRigidTransform:
            transformOf(op)(p);
            break;
        case kSpherePaint:
            if (paintSphere(op)(p))
                paint(p, op.paintColor);
            break;
        case kBoxPaint:
            if (paintBox(op)(p))
                paint(p, op.paintColor);
            break;
        case kSlabCrop:
            if (!slab(op)(p))
                return false;
            break;
        case kBoxKeep:
            if (!cropBox(op)(p))
                return false;
            break;
        case kBoxRemove:
            if (!cropOutside(op)(p))
                return false;
            break;
        default:
            break;
        }
    }
    return true;
}

// One operation over the whole batch before the next: each loop is specific to its kind, with no
// choice of kind per point. Every point meets the same operations in the same order as one by one.
std::size_t applyPointOperationsInPlace(std::span<Point> points, std::span<const PointOperation> operations) noexcept {
    // Each crop shrinks count, so later operations see only the survivors through live. The result
    // is the same as the point-by-point version, because each point meets the same operations in
    // the same order.
    std::size_t count = points.size();
    for (const PointOperation& op : operations) {
        const std::span<Point> live = points.first(count);
        switch (op.kind) {
        case kRigidTransform:
            // The transform is built once from the operation and copied into for_each.
            std::for_each(live.begin(), live.end(), transformOf(op));
            break;
        case kSpherePaint:
            paintWhere(live, paintSphere(op), op.paintColor);
            break;
        case kBoxPaint:
            paintWhere(live, paintBox(op), op.paintColor);
            break;
        case kSlabCrop:
            // After a crop, points past the new count are no longer part of the batch. Later
            // paints and transforms leave them untouched.
            count = keepWhere(live, slab(op));
            break;
        case kBoxKeep:
            count = keepWhere(live, cropBox(op));
            break;
        case kBoxRemove:
            count = keepWhere(live, cropOutside(op));
            break;
        default:
            break;
        }
    }
    // Only the first count points are meaningful to the caller.
    return count;
}

} // namespace quelmar
