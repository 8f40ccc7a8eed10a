// A plain reading of the thinning rule for the tests to compare with: a sorted map of cube
// indices, no table, no blocks, no shortcuts.
#pragma once

#include "thinning/thinning.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace thinning_test {

using quelmar::CubeGrid;
using quelmar::Point;

inline std::int64_t referenceIndex(double coordinate, const CubeGrid& grid) {
    const auto step = static_cast<std::int64_t>(std::floor(coordinate / grid.unit));
    const auto multiple = static_cast<std::int64_t>(grid.multiple);
    std::int64_t cube = step / multiple;
    if (cube * multiple > step)
        --cube;
    return cube;
}

// The kept points: per cube the first of the points nearest its centre, in the order the cubes
// were first occupied, with the time dropped.
inline std::vector<Point> referenceThin(const std::vector<Point>& cloud, const CubeGrid& grid) {
    const double side = grid.unit * static_cast<double>(grid.multiple);
    std::map<std::array<std::int64_t, 3>, std::size_t> cubes;
    std::vector<Point> kept;
    const auto distance = [&](const Point& p, const std::array<std::int64_t, 3>& cube) {
        double sum = 0;
        const double coordinates[3] = {p.x, p.y, p.z};
        for (int axis = 0; axis < 3; ++axis) {
            const double d = coordinates[axis] - (static_cast<double>(cube[axis]) + 0.5) * side;
            sum += d * d;
        }
        return sum;
    };
    for (Point p : cloud) {
        p.time = 0;
        const std::array<std::int64_t, 3> cube = {referenceIndex(p.x, grid), referenceIndex(p.y, grid),
                                                  referenceIndex(p.z, grid)};
        const auto [it, added] = cubes.emplace(cube, kept.size());
        if (added)
            kept.push_back(p);
        else if (distance(p, cube) < distance(kept[it->second], cube))
            kept[it->second] = p;
    }
    return kept;
}

using Fields = std::tuple<double, double, double, std::uint32_t, std::uint16_t, std::uint8_t, std::uint8_t, double>;

inline std::vector<Fields> fields(const std::vector<Point>& points) {
    std::vector<Fields> out;
    for (const Point& p : points)
        out.emplace_back(p.x, p.y, p.z, p.color, p.intensity, p.classification, p.returnNumber, p.time);
    return out;
}

inline std::vector<Point> toVector(const quelmar::KeptPoints& kept) {
    std::vector<Point> out;
    kept.visit([&](const Point& p) { out.push_back(p); });
    return out;
}

// Every point distinct in its colour, time and other fields, so that a kept point names its source.
inline Point makePoint(double x, double y, double z, std::uint32_t serial) {
    Point p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.color = 0xFF000000u | serial;
    p.intensity = static_cast<std::uint16_t>(serial * 7);
    p.classification = static_cast<std::uint8_t>(serial % 31);
    p.returnNumber = static_cast<std::uint8_t>(1 + serial % 5);
    p.time = 1000.0 + serial;
    return p;
}

// Uniform points in a box of the given size around a corner, some of them repeated, in an order
// with no locality.
inline std::vector<Point> uniformCloud(std::mt19937_64& random, std::size_t count, double size,
                                       std::array<double, 3> corner) {
    std::uniform_real_distribution<double> along(0, size);
    std::vector<Point> cloud;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0 && random() % 8 == 0) {
            Point copy = cloud[random() % cloud.size()];
            copy.color = 0xFF000000u | static_cast<std::uint32_t>(i);
            cloud.push_back(copy);
            continue;
        }
        cloud.push_back(makePoint(corner[0] + along(random), corner[1] + along(random), corner[2] + along(random),
                                  static_cast<std::uint32_t>(i)));
    }
    return cloud;
}

// Gaussian blobs of several widths around a few centres.
inline std::vector<Point> clusteredCloud(std::mt19937_64& random, std::size_t count, double width) {
    std::uniform_real_distribution<double> place(-20 * width, 20 * width);
    std::vector<std::array<double, 4>> blobs; // centre and spread
    for (int b = 0; b < 4; ++b)
        blobs.push_back({place(random), place(random), place(random), width * std::pow(4.0, b - 2)});
    std::vector<Point> cloud;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& blob = blobs[random() % blobs.size()];
        std::normal_distribution<double> spread(0, blob[3]);
        cloud.push_back(makePoint(blob[0] + spread(random), blob[1] + spread(random), blob[2] + spread(random),
                                  static_cast<std::uint32_t>(i)));
    }
    return cloud;
}

// The message of what the action throws, or "no error".
inline std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

} // namespace thinning_test
