// The demo house: a 12 by 9 m house of two storeys under a pitched roof, on a garden plot that
// falls away from it. Outer walls are 0.3 m thick and stand on a foundation that shows above the
// ground; inner walls are 0.15 m. The upper floor has its own room layout.
#include "demo_house.h"

#include <algorithm>
#include <cmath>

namespace demo_house {

namespace {

constexpr double kOuter = 0.3;
constexpr double kInner = 0.15;

// Doors and windows as the house has them; heights above the storey's floor.
Opening door(double from, double to) { return {from, to, 0.0, 2.1}; }
Opening window(double from, double to, double sill = 0.9, double head = 2.2) { return {from, to, sill, head}; }

Wall outerWall(double x0, double y0, double x1, double y1, std::vector<Opening> openings) {
    return {x0, y0, x1, y1, kOuter, true, std::move(openings)};
}

Wall innerWall(double x0, double y0, double x1, double y1, std::vector<Opening> openings) {
    return {x0, y0, x1, y1, kInner, false, std::move(openings)};
}

Storey groundFloor() {
    return {"Ground floor",
            0.0,
            2.65,
            {outerWall(0, 0.15, 12, 0.15, {window(1.2, 3.6), door(5.8, 6.8), window(8.4, 10.2)}),
             outerWall(0, 8.85, 12, 8.85, {window(1.5, 3.0), door(5.9, 6.8), window(7.4, 9.0, 1.05)}),
             outerWall(0.15, 0.3, 0.15, 8.7, {window(2.9, 4.4)}),
             outerWall(11.85, 0.3, 11.85, 8.7, {window(6.7, 7.3, 1.5, 2.1)}),
             innerWall(5.0, 0.3, 5.0, 8.7, {door(3.6, 4.5)}),
             innerWall(5.075, 5.2, 11.7, 5.2, {door(1.2, 2.1)}),
             innerWall(9.6, 5.275, 9.6, 8.7, {door(0.3, 1.1)})}};
}

Storey upperFloor() {
    return {"Upper floor",
            2.9,
            2.65,
            {outerWall(0, 0.15, 12, 0.15, {window(1.0, 2.2), window(4.8, 6.0), window(7.6, 8.8)}),
             outerWall(0, 8.85, 12, 8.85, {window(1.5, 2.7), window(5.0, 5.6, 1.4, 2.0), window(8.5, 9.7)}),
             outerWall(0.15, 0.3, 0.15, 8.7, {window(3.4, 4.6)}),
             outerWall(11.85, 0.3, 11.85, 8.7, {window(5.8, 6.8)}),
             innerWall(4.0, 0.3, 4.0, 8.7, {door(4.7, 5.5)}),
             innerWall(4.075, 4.9, 10.35, 4.9, {door(4.7, 5.5)}),
             innerWall(10.425, 0.3, 10.425, 4.825, {}),
             innerWall(7.5, 4.975, 7.5, 8.7, {door(0.4, 1.2)})}};
}

constexpr std::array<std::uint8_t, 3> kFloor{170, 124, 82};
constexpr std::array<std::uint8_t, 3> kStairWood{128, 88, 58};

// Floor slabs: the ground slab, the upper floor with the stair's opening, the attic floor.
std::vector<Box> slabs() {
    return {{{0.3, 0.3, -0.3}, {11.7, 8.7, 0.0}, kFloor},
            {{0.3, 0.3, 2.65}, {10.5, 8.7, 2.9}, kFloor},
            {{10.5, 0.3, 2.65}, {11.7, 0.9, 2.9}, kFloor},
            {{10.5, 4.65, 2.65}, {11.7, 8.7, 2.9}, kFloor},
            {{0.3, 0.3, 5.55}, {11.7, 8.7, 5.8}, kFloor}};
}

// A straight flight along the east wall: sixteen risers from the ground floor to the upper one.
std::vector<Box> stair() {
    std::vector<Box> steps;
    constexpr int kRisers = 16;
    const double riser = 2.9 / kRisers;
    for (int i = 0; i + 1 < kRisers; ++i)
        steps.push_back({{10.65, 0.9 + 0.25 * i, 0.0}, {11.7, 0.9 + 0.25 * (i + 1), riser * (i + 1)}, kStairWood});
    return steps;
}

std::vector<Box> furniture() {
    constexpr std::array<std::uint8_t, 3> kFabric{96, 110, 128}, kTimber{150, 108, 70}, kWhite{236, 236, 232},
        kLinen{214, 206, 190};
    return {
        // ground floor: sofa and low table in the living room, dining table, kitchen, fridge
        {{0.6, 5.0, 0.0}, {1.5, 7.4, 0.8}, kFabric},
        {{2.2, 5.6, 0.0}, {3.2, 6.6, 0.45}, kTimber},
        {{7.0, 2.0, 0.72}, {8.6, 3.0, 0.76}, kTimber},
        {{7.05, 2.05, 0.0}, {7.11, 2.11, 0.72}, kTimber},
        {{8.49, 2.89, 0.0}, {8.55, 2.95, 0.72}, kTimber},
        {{7.05, 2.89, 0.0}, {7.11, 2.95, 0.72}, kTimber},
        {{8.49, 2.05, 0.0}, {8.55, 2.11, 0.72}, kTimber},
        {{6.9, 8.1, 0.0}, {9.4, 8.7, 0.9}, kWhite},
        {{8.85, 7.4, 0.0}, {9.45, 8.05, 1.85}, kWhite},
        // upper floor: beds, a wardrobe, a desk, a bath
        {{0.8, 5.5, 2.9}, {2.4, 7.6, 3.4}, kLinen},
        {{0.35, 0.6, 2.9}, {0.95, 2.4, 4.9}, kTimber},
        {{5.0, 0.4, 3.62}, {6.4, 1.1, 3.65}, kTimber},
        {{5.0, 0.4, 2.9}, {5.04, 1.1, 3.62}, kTimber},
        {{6.36, 0.4, 2.9}, {6.4, 1.1, 3.62}, kTimber},
        {{8.0, 6.5, 2.9}, {9.6, 8.6, 3.35}, kLinen},
        {{4.2, 7.9, 2.9}, {5.9, 8.65, 3.45}, kWhite},
    };
}

} // namespace

double Wall::length() const {
    return std::hypot(x1 - x0, y1 - y0);
}

std::array<double, 2> Wall::at(double along) const {
    const double t = along / length();
    return {x0 + (x1 - x0) * t, y0 + (y1 - y0) * t};
}

double House::groundAt(double x, double y) const {
    // Distance from the house's outline, 0 under the house.
    const double dx = std::max({0.0, -x, x - width});
    const double dy = std::max({0.0, -y, y - depth});
    const double away = std::hypot(dx, dy);
    const double swell = 0.12 * std::sin(0.45 * x + 0.3) * std::cos(0.35 * y) * std::min(1.0, away / 2.0);
    return -0.30 - 0.06 * away + swell;
}

std::array<double, 4> House::plot() const {
    return {-6.0, -5.5, 18.0, 14.5};
}

House demoHouse() {
    House house;
    // A surveyed site: the ground floor is 251.30 m above sea level.
    house.origin = {2480.0, 1160.0, 251.30};
    house.width = 12.0;
    house.depth = 9.0;
    house.storeys = {groundFloor(), upperFloor()};
    house.slabs = slabs();
    house.stair = stair();
    house.roof = {5.8, 9.3, 0.5, 0.4};
    house.furniture = furniture();
    const double carGround = house.groundAt(15.75, 2.1);
    house.parkedCar = {{13.6, 1.2, carGround - 0.05}, {17.9, 3.0, carGround + 1.45}, {58, 78, 118}};
    house.trees = {{-4.5, 12.5, 6.0, 2.6}, {17.0, 12.0, 9.2, 3.2}, {17.5, -4.0, 5.2, 2.2}};
    for (const auto& [x, y] : {std::array<double, 2>{-4, -3.5}, {6, -4.5}, {15.5, -2.5}, {16.5, 6.5}, {13.5, 13.5},
                               {4, 13}, {-5, 7}})
        house.scannerStations.push_back({x, y, house.groundAt(x, y) + 1.6});
    // Two stations on masts, for the roof that the ground stations hardly see.
    for (const auto& [x, y] : {std::array<double, 2>{-5.5, -5.0}, {17.5, 14.0}})
        house.scannerStations.push_back({x, y, house.groundAt(x, y) + 9.0});
    for (const auto& [x, y] : {std::array<double, 2>{2.5, 2.5}, {2.5, 6.8}, {7.8, 3.8}, {7.3, 7.0}, {10.6, 7.2}})
        house.scannerStations.push_back({x, y, 1.5});
    for (const auto& [x, y] : {std::array<double, 2>{2.0, 2.5}, {2.0, 6.8}, {7.2, 2.5}, {5.8, 6.8}, {9.2, 6.9}})
        house.scannerStations.push_back({x, y, 2.9 + 1.5});
    return house;
}

} // namespace demo_house
