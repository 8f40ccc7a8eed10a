// The edits Selvox records for a cloud (crops, a rigid transform, paint) and their application to
// single points while the cloud is read.
#pragma once

#include "point_core/point.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace quelmar {

enum PointOperationKind : std::uint32_t {
    kSlabCrop = 1,
    kBoxKeep = 2,
    kBoxRemove = 3,
    kRigidTransform = 4,
    kSpherePaint = 5,
    kBoxPaint = 6,
};

// One recorded edit. Only the fields of its kind are used.
struct PointOperation {
    std::uint32_t kind = 0;
    std::uint32_t cropMode = 0; // the kind, for kinds 1 to 3
    std::array<double, 3> planeOrigin{};
    std::array<double, 3> planeNormal{};
    double thickness = 0;
    std::array<double, 3> cropMin{};
    std::array<double, 3> cropMax{};
    std::array<double, 9> rotation{1, 0, 0, 0, 1, 0, 0, 0, 1}; // row by row
    std::array<double, 3> translation{};
    std::uint32_t paintRegion = 0; // kSpherePaint or kBoxPaint
    std::array<double, 3> sphereCentre{};
    double sphereRadius = 0;
    std::array<double, 3> paintMin{};
    std::array<double, 3> paintMax{};
    std::uint32_t paintColor = 0; // red in the low byte, 24 bits
};

// The cloud's operations in application order, from "point_ops" when the index has that table,
// otherwise the crops of "point_selections"; empty when it records none.
std::vector<PointOperation> loadPointOperations(const std::filesystem::path& cloudDirectory);

// Applies the operations in order to the point; false as soon as one of them drops it.
bool applyPointOperations(Point& point, std::span<const PointOperation> operations) noexcept;

// Applies the operations to every point of a batch and moves the survivors, in order, to its
// front; returns how many survive. Each operation passes over the whole batch before the next, so
// a batch that fits the first-level cache is read from memory once for all of them.
std::size_t applyPointOperationsInPlace(std::span<Point> points, std::span<const PointOperation> operations) noexcept;

} // namespace quelmar
