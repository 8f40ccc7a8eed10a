// The demo's sample building: a two-storey house on a sloping garden plot, described once as
// walls with openings, storeys, slabs, a stair, a pitched roof, furniture and trees, and a
// simulated terrestrial scan of it. The project writer stores the scan, the demo also delivers it
// as a LAS file; the tests read the same description to know where walls and door gaps must show
// in a floor plan.
#pragma once

#include "point_core/point.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace demo_house {

using Vec3 = std::array<double, 3>;

// An opening in a wall, measured along the wall from its first end; sill and head are heights
// above the storey's floor. A door has a sill of 0.
struct Opening {
    double from = 0;
    double to = 0;
    double sill = 0;
    double head = 0;
};

// A straight wall, parallel to x or to y, given by its centre line in house coordinates.
struct Wall {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double thickness = 0;
    bool outer = false; // part of the outline: it stands on the foundation and carries the roof
    std::vector<Opening> openings;

    double length() const;
    // The point of the centre line at the distance along the wall.
    std::array<double, 2> at(double along) const;
};

// A storey: its floor level in house coordinates, the clear height to its ceiling, its walls.
struct Storey {
    std::string name;
    double level = 0;
    double clearHeight = 0;
    std::vector<Wall> walls;
};

// An axis-parallel box in house coordinates, with its colour.
struct Box {
    Vec3 min{};
    Vec3 max{};
    std::array<std::uint8_t, 3> colour{};
};

// A pitched roof with its ridge along x over the middle of the house: eaves and ridge heights in
// house coordinates, and how far it reaches beyond the walls at the eaves and at the gables.
struct Roof {
    double eaves = 0;
    double ridge = 0;
    double eavesOverhang = 0;
    double gableOverhang = 0;
};

struct Tree {
    double x = 0, y = 0;
    double crownHeight = 0; // centre of the crown above the ground at the trunk
    double crownRadius = 0;
};

// The whole site. House coordinates have their origin at the house's south-west outer corner on
// the ground floor's level, x east, y north; `origin` is where that lies in site coordinates.
struct House {
    Vec3 origin{};
    double width = 0; // outer size along x
    double depth = 0; // outer size along y
    std::vector<Storey> storeys;
    std::vector<Box> slabs;
    std::vector<Box> stair; // its steps
    Roof roof;
    std::vector<Box> furniture;
    Box parkedCar;
    std::vector<Tree> trees;
    std::vector<Vec3> scannerStations; // where the scanner stood, in house coordinates

    // The ground's height at a point of the plot, in house coordinates.
    double groundAt(double x, double y) const;
    // The plot's extent in house coordinates: min x, min y, max x, max y.
    std::array<double, 4> plot() const;
};

// The house of the demo.
House demoHouse();

enum class Layer { Terrain, Building, Vegetation };

// A terrestrial scan of the house from its stations: each point is the first surface a ray from
// a station meets, so stations see nothing behind a wall and density falls with distance. Points
// are in site coordinates with millimetre noise and the colours of their surfaces. The same
// layer, seed and index always give the same point.
class Scan {
public:
    explicit Scan(const House& house);
    ~Scan();
    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;

    quelmar::Point point(Layer layer, std::uint64_t index, std::uint64_t seed) const;

    struct Scene;

private:
    std::unique_ptr<const Scene> scene_;
};

// The scan as a surveyor delivers it: the layers' points together in one LAS 1.2 file of point
// format 2 (colour), classified as ground (2), building (6) and high vegetation (5), with the
// site moved into a national grid by `grid` and millimetre resolution. Nothing is cropped or
// painted: the parked car is there as scanned. Returns the number of points written.
struct LasDelivery {
    std::uint64_t terrain = 0;
    std::uint64_t building = 0;
    std::uint64_t vegetation = 0;
    Vec3 grid{}; // added to site coordinates
};
std::uint64_t writeLas(const Scan& scan, const LasDelivery& delivery, const std::filesystem::path& file);

// Where the demo's LAS delivery puts the site: a national grid of negative eastings and
// northings some 1,300 km from its origin, as Central European grids have, with heights above
// sea level kept.
inline constexpr Vec3 kNationalGrid{-745000.0, -1044000.0, 0.0};

} // namespace demo_house
