// The simulated scan: the house as boxes (wall pieces between and around openings, slabs, steps,
// furniture, a parked car, tree trunks), triangles (roof and gables), spheres (tree crowns) and
// the ground as a height field. A point is the first of these a ray from a station meets.
#include "demo_house.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace demo_house {

namespace {

using Colour = std::array<std::uint8_t, 3>;

// The value that stands for "no hit": it is the initial t of every Hit, what enter returns for a
// missed box, and the crossing distance along an axis the ray never crosses in the cell walk.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Only the first storey's outer walls go down this far: they start at -0.35. The ground meets the
// outline at -0.30, so a strip of the foundation stays visible above it.
constexpr double kFoundation = 0.35; // how far outer walls reach below the ground floor

// Each kind of surface decides its layer through layerOf and its colour through colourOf. Slabs,
// Solid, Car and Trunk start from the box's own colour; the others are painted in colourOf.
enum class Surface : std::uint8_t { OuterWall, InnerWall, Slab, Solid, Roof, Gable, Car, Trunk, Crown, Ground };

// Scan::point discards any hit whose layer differs from the one requested. A terrain ray stopped
// by a wall, for instance, is cast again.
Layer layerOf(Surface surface) {
    switch (surface) {
    case Surface::Ground: return Layer::Terrain;
    case Surface::Trunk:
    case Surface::Crown: return Layer::Vegetation;
    default: return Layer::Building;
    }
}

// An axis-parallel box, found through the cell grid of the scene. Wall pieces carry a zero colour
// because colourOf paints walls by where the point lies.
struct Solid {
    Vec3 min;
    Vec3 max;
    Surface surface;
    Colour colour;
};

// The triangle a, a + e1, a + e2.
struct Facet {
    // Tested with barycentric coordinates: u runs along e1, v along e2, and a point lies inside
    // when u, v ≥ 0 and u + v ≤ 1.
    Vec3 a;
    Vec3 e1;
    Vec3 e2;
    Surface surface;
};

// A sphere. Every crown is tested against every ray, outside the cell grid.
struct Crown {
    Vec3 centre;
    double radius;
};

Vec3 operator+(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 operator-(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 operator*(double s, const Vec3& a) { return {s * a[0], s * a[1], s * a[2]}; }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// Expects a nonzero vector; a zero length gives non-finite components.
Vec3 normalised(const Vec3& a) { return (1.0 / std::sqrt(dot(a, a))) * a; }

// Directions are unit vectors, so t is a distance in metres. `inverse` holds 1/direction per axis,
// which is infinite for a zero component; the box test and the cell walk both read it.
struct Ray {
    Vec3 origin;
    Vec3 direction;
    Vec3 inverse;
};

// Where the ray enters the box, or infinity; `axis` is the axis of the face it enters by.
double enter(const Ray& ray, const Vec3& min, const Vec3& max, double limit, int& axis) {
    // The interval [near, far] starts as [0, limit], where limit is the current best hit, so boxes
    // farther away are rejected early. Example: from the origin along +x to a box with x in [2,3]
    // that straddles y and z, this gives near 2 with axis 0, and the y and z slabs give ±infinity.
    double near = 0, far = limit;
    axis = -1;
    for (int a = 0; a < 3; ++a) {
        double t0 = (min[a] - ray.origin[a]) * ray.inverse[a];
        double t1 = (max[a] - ray.origin[a]) * ray.inverse[a];
        if (t0 > t1)
            std::swap(t0, t1);
        // Near only grows when an entry plane lies ahead of the origin. The axis of the last such
        // growth names the face the ray enters by.
        if (t0 > near) {
            near = t0;
            axis = a;
        }
        far = std::min(far, t1);
        if (near > far)
            return kInfinity;
    }
    return axis < 0 ? kInfinity : near; // a ray starting inside a solid sees nothing of it
}

// Each primitive test replaces the hit only when it is nearer. After all tests the fields describe
// the nearest surface, or keep t infinite when nothing was met.
struct Hit {
    double t = kInfinity;
    Surface surface = Surface::Ground;
    Vec3 normal{0, 0, 1};
    Colour colour{};
};

// A counter-based generator. Each call to next advances the state by a fixed step and mixes it.
// Equal starting states give equal sequences, which is what makes points reproducible.
class Random {
public:
    explicit Random(std::uint64_t state) : state_(state) {}
    // The top 53 bits scaled by 2^-53 give a value in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    std::uint64_t next() {
        std::uint64_t x = (state_ += 0x9E3779B97F4A7C15ull);
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        return x ^ (x >> 31);
    }

private:
    std::uint64_t state_;
};

// A direction at most acos(cosMax) away from the axis, uniform over that cone's solid angle.
Vec3 inCone(const Vec3& axis, double cosMax, Random& random) {
    // cosTheta is uniform in [cosMax, 1]. Solid angle grows linearly with cosine, so directions
    // come out uniform over the cap. A cosMax of -1 covers the whole sphere; 0.5 gives a 60°
    // half-angle.
    const double cosTheta = 1.0 - random.unit() * (1.0 - cosMax);
    const double sinTheta = std::sqrt(std::max(0.0, 1.0 - cosTheta * cosTheta));
    const double phi = 2 * std::numbers::pi * random.unit();
    // The helper is any axis not nearly parallel to `axis`, so that the cross product does not
    // vanish. With a unit axis, u and v complete an orthonormal frame.
    const Vec3 helper = std::abs(axis[2]) < 0.9 ? Vec3{0, 0, 1} : Vec3{1, 0, 0};
    const Vec3 u = normalised(cross(axis, helper));
    const Vec3 v = cross(axis, u);
    return (sinTheta * std::cos(phi)) * u + (sinTheta * std::sin(phi)) * v + cosTheta * axis;
}

// Rounds and clamps to a byte: 260.4 gives 255 and 91.6 gives 92.
std::uint8_t channel(double value) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 255.0)));
}

} // namespace

// Built once in the constructor and only read afterwards. This is how the worker threads of
// writeLas share one scene through const calls.
struct Scan::Scene {
    House house;
    std::vector<Solid> solids;
    // The plot cut into square cells, each listing the solids that reach into it, so that a ray
    // tests only the solids of the cells it crosses, nearest first.
    std::vector<std::vector<std::uint32_t>> cells;
    int columns = 0;
    int rows = 0;
    std::vector<Facet> facets;
    std::vector<Crown> crowns;
    // Row-major, groundColumns() samples per row, from the plot's south-west corner.
    std::vector<double> groundHeights; // the ground's heights on a grid over the plot
    // Lets hitGround skip rays that cannot fall to the highest ground before their current hit.
    double groundHighest = 0;
    // Stations outside the outer footprint. They serve terrain, the house's outside, and the tree
    // sight lines; allStations serves the building layer.
    std::vector<Vec3> outdoorStations;
    std::vector<Vec3> allStations;
    std::vector<std::vector<Vec3>> treeStations; // per tree, the stations that see its crown
    Vec3 houseCentre{};
    // The smallest cosine found, so the cone covers the house's box from every outdoor station.
    double houseCone = 0; // cosine of the half-angle an outdoor station needs to see the whole house

    // Order matters. Solids must all exist before fillCells indexes them. The cast used for the
    // tree sight lines needs cells, roof facets, crowns and ground samples already in place.
    explicit Scene(const House& h) : house(h) {
        addWalls();
        addSolids(house.slabs, Surface::Slab);
        addSolids(house.stair, Surface::Solid);
        addSolids(house.furniture, Surface::Solid);
        addSolids({house.parkedCar}, Surface::Car);
        addRoof();
        addTrees();
        fillCells();
        sampleGround();
        for (const Vec3& station : house.scannerStations) {
            // The test is strict: a station on the outline line counts as outdoors. aim repeats
            // the same test.
            const bool inside = station[0] > 0 && station[0] < house.width && station[1] > 0 && station[1] < house.depth;
            if (!inside)
                outdoorStations.push_back(station);
            allStations.push_back(station);
        }
        for (const Crown& crown : crowns) {
            treeStations.emplace_back();
            for (const Vec3& station : outdoorStations) {
                const Vec3 direction = normalised(crown.centre - station);
                // A station is kept when the first surface on the line to the crown's centre is a
                // crown.
                if (cast({station, direction, {1 / direction[0], 1 / direction[1], 1 / direction[2]}}).surface ==
                    Surface::Crown)
                    treeStations.back().push_back(station);
            }
            // Vegetation points draw their station from this list with a modulo, so every tree
            // needs at least one entry.
            if (treeStations.back().empty())
                throw std::logic_error("A tree that no scanner station sees");
        }
        houseCentre = {house.width / 2, house.depth / 2, house.roof.ridge / 2};
        houseCone = 1.0;
        for (const Vec3& station : outdoorStations)
            for (int corner = 0; corner < 8; ++corner) {
                // The eight corners of the house's box, widened by the overhangs and running from
                // the foundation to the ridge. Bit 1 picks the east side, bit 2 the north, bit 4
                // the ridge height.
                const Vec3 point{corner & 1 ? house.width + house.roof.gableOverhang : -house.roof.gableOverhang,
                                 corner & 2 ? house.depth + house.roof.eavesOverhang : -house.roof.eavesOverhang,
                                 corner & 4 ? house.roof.ridge : -kFoundation};
                const double cosine =
                    dot(normalised(point - station), normalised(houseCentre - station));
                houseCone = std::min(houseCone, cosine);
            }
    }

    void addSolids(const std::vector<Box>& boxes, Surface surface) {
        for (const Box& box : boxes)
            solids.push_back({box.min, box.max, surface, box.colour});
    }

    // One-metre cells. The plot's 24 by 20 m gives 24 columns and 20 rows.
    static constexpr double kCell = 1.0;

    void fillCells() {
        const auto [west, south, east, north] = house.plot();
        columns = static_cast<int>(std::ceil((east - west) / kCell));
        rows = static_cast<int>(std::ceil((north - south) / kCell));
        cells.assign(static_cast<std::size_t>(columns) * rows, {});
        for (std::uint32_t i = 0; i < solids.size(); ++i) {
            const Solid& solid = solids[i];
            // The 1e-6 widens each range so that a solid ending exactly on a cell line is listed
            // in both neighbouring cells. Example: a wall from x 0 to 12 gives floor(5.999999) = 5
            // and floor(18.000001) = 18, so columns 5 to 18. The clamp folds anything beyond the
            // plot into the edge cells.
            const int c0 = std::clamp(static_cast<int>(std::floor((solid.min[0] - west) / kCell - 1e-6)), 0, columns - 1);
            const int c1 = std::clamp(static_cast<int>(std::floor((solid.max[0] - west) / kCell + 1e-6)), 0, columns - 1);
            const int r0 = std::clamp(static_cast<int>(std::floor((solid.min[1] - south) / kCell - 1e-6)), 0, rows - 1);
            const int r1 = std::clamp(static_cast<int>(std::floor((solid.max[1] - south) / kCell + 1e-6)), 0, rows - 1);
            for (int r = r0; r <= r1; ++r)
                for (int c = c0; c <= c1; ++c)
                    cells[static_cast<std::size_t>(r) * columns + c].push_back(i);
        }
    }

    // A wall is cut into solid pieces: full height between openings, and below the sill and
    // above the head of each opening.
    void addWalls() {
        for (std::size_t s = 0; s < house.storeys.size(); ++s) {
            const Storey& storey = house.storeys[s];
            for (const Wall& wall : storey.walls) {
                // Only the first storey's outer walls reach down to the foundation.
                const double bottom = storey.level - (wall.outer && s == 0 ? kFoundation : 0.0);
                // Outer walls rise to the next storey's level, through its slab. In the top storey
                // they rise to the roof height at the wall line, which is 6.15 m here; inner walls
                // stop at the ceiling.
                const double top = wall.outer ? outerWallTop(s) : storey.level + storey.clearHeight;
                const Surface surface = wall.outer ? Surface::OuterWall : Surface::InnerWall;
                const auto piece = [&](double from, double to, double low, double high) {
                    // Empty pieces are skipped, such as a door's zero-height piece below its sill
                    // or an opening starting at 0.
                    if (to <= from || high <= low)
                        return;
                    const auto [ax, ay] = wall.at(from);
                    const auto [bx, by] = wall.at(to);
                    const double half = wall.thickness / 2;
                    const bool alongX = wall.y0 == wall.y1;
                    // Thickness is applied only across the wall. The south wall at y 0.15, 0.3
                    // thick, spans y 0 to 0.3, while x runs from 0 to 12.
                    const Vec3 min{std::min(ax, bx) - (alongX ? 0 : half), std::min(ay, by) - (alongX ? half : 0), low};
                    const Vec3 max{std::max(ax, bx) + (alongX ? 0 : half), std::max(ay, by) + (alongX ? half : 0), high};
                    solids.push_back({min, max, surface, {}});
                };
                // Openings must be in order along the wall and must not overlap. Each full-height
                // piece runs from the end of the previous opening.
                double start = 0;
                for (const Opening& opening : wall.openings) {
                    piece(start, opening.from, bottom, top);
                    // For a default window from 1.2 to 3.6 on the ground floor, this gives a piece
                    // from -0.35 to 0.9 and another from 2.2 to 2.9.
                    piece(opening.from, opening.to, bottom, storey.level + opening.sill);
                    piece(opening.from, opening.to, storey.level + opening.head, top);
                    start = opening.to;
                }
                piece(start, wall.length(), bottom, top);
            }
        }
    }

    // Outer walls run through the floor above; the top storey's meet the roof's underside at
    // the eaves line.
    double outerWallTop(std::size_t storey) const {
        if (storey + 1 < house.storeys.size())
            return house.storeys[storey + 1].level;
        return roofHeightAt(0);
    }

    // Rise over run from the eaves edge to the ridge: (9.3 - 5.8) / (4.5 + 0.5) = 0.7 for this
    // house.
    double roofSlope() const {
        return (house.roof.ridge - house.roof.eaves) / (house.depth / 2 + house.roof.eavesOverhang);
    }

    // The roof's height over a line of constant y, from the south eaves to the ridge.
    double roofHeightAt(double y) const {
        // Symmetric about the ridge. At y = 0 the height is 5.8 + 0.5 × 0.7 = 6.15; at y = 4.5 it
        // is 9.3.
        const double fromEaves = std::min(y, house.depth - y) + house.roof.eavesOverhang;
        return house.roof.eaves + fromEaves * roofSlope();
    }

    void addRoof() {
        const Roof& roof = house.roof;
        const double west = -roof.gableOverhang, east = house.width + roof.gableOverhang;
        const double ridgeY = house.depth / 2;
        const Vec3 along{east - west, 0, 0};
        // One slope per side. Each is a parallelogram from the eaves line to the ridge, spanning
        // the gable overhangs.
        for (double eavesY : {-roof.eavesOverhang, house.depth + roof.eavesOverhang}) {
            const Vec3 eaves{west, eavesY, roof.eaves};
            const Vec3 up{0, ridgeY - eavesY, roof.ridge - roof.eaves};
            facets.push_back({eaves, along, up, Surface::Roof});
            // The opposite triangle starts from the far corner with both edges reversed, so the
            // two triangles cover the rectangle.
            facets.push_back({eaves + along + up, -1.0 * along, -1.0 * up, Surface::Roof});
        }
        // The gables close the attic above the walls of the end facades.
        const double foot = roofHeightAt(0);
        for (double x : {0.0, house.width}) {
            const Vec3 south{x, 0, foot};
            // The gable's base spans the full depth at the wall top, 6.15, and its apex is at the
            // ridge over the middle. The triangle is (x,0,6.15), (x,9,6.15), (x,4.5,9.3).
            facets.push_back({south, {0, house.depth, 0}, {0, ridgeY, roofHeightAt(ridgeY) - foot}, Surface::Gable});
        }
    }

    void addTrees() {
        for (const Tree& tree : house.trees) {
            const double ground = house.groundAt(tree.x, tree.y);
            const double crownBase = ground + tree.crownHeight - tree.crownRadius * 0.8;
            // A 0.34 m square trunk, from 0.1 below the ground up to 0.8 radius below the crown's
            // centre, so that it reaches into the sphere.
            solids.push_back({{tree.x - 0.17, tree.y - 0.17, ground - 0.1}, {tree.x + 0.17, tree.y + 0.17, crownBase},
                        Surface::Trunk, {96, 72, 52}});
            crowns.push_back({{tree.x, tree.y, ground + tree.crownHeight}, tree.crownRadius});
        }
    }

    Hit cast(const Ray& ray) const {
        // The ground first: the walk through the cells then stops where the ray meets it.
        Hit hit;
        // Ground and crowns go first so that hitSolids stops its walk early. Facets last; each
        // test keeps only nearer hits, so the result is the nearest of all.
        hitGround(ray, hit);
        for (const Crown& crown : crowns)
            hitCrown(ray, crown, hit);
        hitSolids(ray, hit);
        for (const Facet& facet : facets)
            hitFacet(ray, facet, hit);
        return hit;
    }

    // Walks the cells the ray crosses in order and stops once a hit lies before the next one.
    void hitSolids(const Ray& ray, Hit& hit) const {
        const auto [west, south, east, north] = house.plot();
        const double u = (ray.origin[0] - west) / kCell, v = (ray.origin[1] - south) / kCell;
        // Stations must lie inside the plot for the walk to start in a cell.
        if (!(u >= 0 && u < columns && v >= 0 && v < rows))
            throw std::logic_error("A scanner station outside the plot");
        int column = static_cast<int>(u), row = static_cast<int>(v);
        const int stepX = ray.direction[0] > 0 ? 1 : -1, stepY = ray.direction[1] > 0 ? 1 : -1;
        // The distance to the first cell boundary on that axis. For u = 2.3 stepping east it is (3
        // - 2.3) times the inverse.
        const auto firstCrossing = [](double at, int cell, int step, double inverse) {
            if (!std::isfinite(inverse))
                return kInfinity;
            return ((cell + (step > 0 ? 1 : 0)) - at) * kCell * inverse;
        };
        double nextX = firstCrossing(u, column, stepX, ray.inverse[0]);
        double nextY = firstCrossing(v, row, stepY, ray.inverse[1]);
        // The distance the ray travels per cell on each axis.
        const double deltaX = std::isfinite(ray.inverse[0]) ? kCell * std::abs(ray.inverse[0]) : kInfinity;
        const double deltaY = std::isfinite(ray.inverse[1]) ? kCell * std::abs(ray.inverse[1]) : kInfinity;
        int axis = -1;
        while (true) {
            for (std::uint32_t i : cells[static_cast<std::size_t>(row) * columns + column]) {
                const Solid& solid = solids[i];
                // A solid listed in several cells may be tested again. This changes nothing,
                // because only a nearer hit replaces the current one.
                const double t = enter(ray, solid.min, solid.max, hit.t, axis);
                if (t < hit.t) {
                    Vec3 normal{0, 0, 0};
                    // The normal points against the ray along the axis of the face it entered.
                    normal[axis] = ray.direction[axis] > 0 ? -1 : 1;
                    hit = {t, solid.surface, normal, solid.colour};
                }
            }
            // Every solid the ray meets inside the current cell is listed in that cell. A hit
            // before the next boundary therefore cannot be beaten further on.
            if (hit.t <= std::min(nextX, nextY))
                return;
            if (nextX < nextY) {
                column += stepX;
                nextX += deltaX;
            } else {
                row += stepY;
                nextY += deltaY;
            }
            if (column < 0 || column >= columns || row < 0 || row >= rows)
                return;
        }
    }

    static void hitFacet(const Ray& ray, const Facet& facet, Hit& hit) {
        const Vec3 p = cross(ray.direction, facet.e2);
        const double determinant = dot(facet.e1, p);
        // Near zero, the ray runs parallel to the triangle's plane.
        if (std::abs(determinant) < 1e-12)
            return;
        const Vec3 s = ray.origin - facet.a;
        const double u = dot(s, p) / determinant;
        if (u < 0 || u > 1)
            return;
        const Vec3 q = cross(s, facet.e1);
        const double v = dot(ray.direction, q) / determinant;
        if (v < 0 || u + v > 1)
            return;
        const double t = dot(facet.e2, q) / determinant;
        // The 1e-9 ignores hits at the ray's own origin.
        if (t > 1e-9 && t < hit.t) {
            Vec3 normal = normalised(cross(facet.e1, facet.e2));
            // The normal is turned to face the ray. colourOf reads its z sign to tell the roof's
            // top from its underside.
            if (dot(normal, ray.direction) > 0)
                normal = -1.0 * normal;
            hit = {t, facet.surface, normal, {}};
        }
    }

    static void hitCrown(const Ray& ray, const Crown& crown, Hit& hit) {
        const Vec3 toCentre = crown.centre - ray.origin;
        // With a unit direction, along is the distance to the point nearest the centre and miss is
        // the squared distance of the centre from the line. Example: centre 10 m straight ahead
        // with radius 2 gives t = 8.
        const double along = dot(toCentre, ray.direction);
        const double miss = dot(toCentre, toCentre) - along * along;
        const double radius2 = crown.radius * crown.radius;
        if (miss > radius2)
            return;
        const double t = along - std::sqrt(radius2 - miss);
        // From inside the sphere t is negative, so a ray leaving a crown does not hit it.
        if (t > 0 && t < hit.t)
            hit = {t, Surface::Crown, normalised(ray.origin + t * ray.direction - crown.centre), {}};
    }

    // Quarter-metre samples: 97 across and 81 up over the plot.
    static constexpr double kGroundCell = 0.25;

    int groundColumns() const {
        const auto [west, south, east, north] = house.plot();
        return static_cast<int>(std::ceil((east - west) / kGroundCell)) + 1;
    }

    // The height field is sampled once; the scan interpolates it, which is far cheaper than the
    // description's own function and within a millimetre of it.
    void sampleGround() {
        const auto [west, south, east, north] = house.plot();
        const int across = groundColumns();
        const int up = static_cast<int>(std::ceil((north - south) / kGroundCell)) + 1;
        for (int row = 0; row < up; ++row)
            for (int column = 0; column < across; ++column)
                groundHeights.push_back(house.groundAt(west + column * kGroundCell, south + row * kGroundCell));
        groundHighest = *std::max_element(groundHeights.begin(), groundHeights.end());
    }

    // NaN outside the plot.
    double groundAt(double x, double y) const {
        const auto [west, south, east, north] = house.plot();
        // The NaN makes every comparison in hitGround fail, so no ground is found off the plot.
        if (!(x >= west && x < east && y >= south && y < north))
            return std::numeric_limits<double>::quiet_NaN();
        // Bilinear interpolation between the four samples around the point. For x = -5.9, u is
        // 0.4.
        const double u = (x - west) / kGroundCell, v = (y - south) / kGroundCell;
        const int column = static_cast<int>(u), row = static_cast<int>(v);
        const double fu = u - column, fv = v - row;
        const std::size_t at = static_cast<std::size_t>(row) * groundColumns() + column;
        const std::size_t above = at + groundColumns();
        return (groundHeights[at] * (1 - fu) + groundHeights[at + 1] * fu) * (1 - fv) +
               (groundHeights[above] * (1 - fu) + groundHeights[above + 1] * fu) * fv;
    }

    // The ground is found by following the height field from the level under the station; a
    // grazing ray that does not settle, or one that leaves the plot, finds nothing.
    void hitGround(const Ray& ray, Hit& hit) const {
        // Rays that point down by less than 1e-3 in z are skipped. So are rays whose descent to
        // the highest sample already lies beyond the current hit.
        if (ray.direction[2] > -1e-3 || (groundHighest - ray.origin[2]) / ray.direction[2] >= hit.t)
            return;
        // Fixed-point iteration. Start where the ray falls to the ground level under the station,
        // then re-read the height at the point reached, six times. From 1.6 m above the ground
        // with z = -0.5, the first t is 3.2.
        double t = (groundAt(ray.origin[0], ray.origin[1]) - ray.origin[2]) / ray.direction[2];
        for (int i = 0; i < 6 && t < hit.t; ++i) {
            const Vec3 p = ray.origin + t * ray.direction;
            t = (groundAt(p[0], p[1]) - ray.origin[2]) / ray.direction[2];
        }
        const Vec3 p = ray.origin + t * ray.direction;
        // Accepted only when the point has settled within 5 mm of the surface.
        if (!(t > 0 && t < hit.t && std::abs(p[2] - groundAt(p[0], p[1])) < 0.005))
            return;
        hit = {t, Surface::Ground, {0, 0, 1}, {}};
    }

    // The direction of the next ray a station sends for the layer.
    Vec3 aim(Layer layer, const Vec3& station, std::uint64_t target, Random& random) const {
        const bool indoors = station[0] > 0 && station[0] < house.width && station[1] > 0 && station[1] < house.depth;
        switch (layer) {
        case Layer::Terrain: {
            // Between 2 and 75 degrees below the horizon, uniform over the solid angle.
            const double z = -std::sin(2 * std::numbers::pi / 180) -
                             random.unit() * (std::sin(75 * std::numbers::pi / 180) - std::sin(2 * std::numbers::pi / 180));
            const double phi = 2 * std::numbers::pi * random.unit();
            const double r = std::sqrt(1 - z * z);
            return {r * std::cos(phi), r * std::sin(phi), z};
        }
        case Layer::Building:
            // Indoor stations shoot over the whole sphere. Outdoor ones shoot within the cone that
            // covers the house from every outdoor station.
            return indoors ? inCone({0, 0, 1}, -1.0, random) : inCone(normalised(houseCentre - station), houseCone, random);
        case Layer::Vegetation: {
            // Mostly at a crown, now and then at a trunk below it.
            const Tree& tree = house.trees[target % house.trees.size()];
            const double ground = house.groundAt(tree.x, tree.y);
            const bool trunk = target / house.trees.size() % 6 == 0;
            // The height of the sphere's bottom above the ground. Trunk rays aim at half of it,
            // within a reach of half of it.
            const double crownBase = tree.crownHeight - tree.crownRadius;
            const Vec3 centre{tree.x, tree.y, ground + (trunk ? crownBase / 2 : tree.crownHeight)};
            const double reach = trunk ? crownBase / 2 : tree.crownRadius;
            const Vec3 toTree = centre - station;
            const double distance = std::sqrt(dot(toTree, toTree));
            // Capping the sine at 0.95 keeps the cone at most about 72° wide for stations close to
            // a tree.
            const double sine = std::min(0.95, reach / distance);
            return inCone((1.0 / distance) * toTree, std::sqrt(1 - sine * sine), random);
        }
        }
        return {0, 0, 1};
    }

    Colour colourOf(const Hit& hit, const Vec3& p, Random& random) const {
        // Within 0.3 m of the outline or beyond it is the outer face of an outer wall; inside that
        // band is an inner face.
        const bool outside = p[0] < 0.3 || p[0] > house.width - 0.3 || p[1] < 0.3 || p[1] > house.depth - 0.3;
        Colour colour = hit.colour;
        switch (hit.surface) {
        case Surface::OuterWall:
            // Up to 0.45 m the outside wall gets the foundation's colour.
            colour = !outside ? Colour{238, 235, 228} : p[2] < 0.45 ? Colour{150, 74, 54} : Colour{226, 216, 196};
            break;
        case Surface::InnerWall: colour = {238, 235, 228}; break;
        case Surface::Slab:
            // Undersides become ceilings and vertical edges grey; tops keep the floor colour.
            if (hit.normal[2] < -0.5)
                colour = {244, 243, 238};
            else if (hit.normal[2] < 0.5)
                colour = {196, 196, 192};
            break;
        case Surface::Solid: break;
        case Surface::Roof: colour = hit.normal[2] > 0 ? Colour{156, 62, 44} : Colour{118, 96, 74}; break;
        case Surface::Gable: colour = {226, 216, 196}; break;
        // The upper part of the car, from 0.95 m over its bottom, gets a darker colour.
        case Surface::Car: colour = p[2] > house.parkedCar.min[2] + 0.95 ? Colour{44, 52, 64} : hit.colour; break;
        case Surface::Trunk: break;
        case Surface::Crown: {
            // Leaves in one 0.6 m cell share a shade, because the cell's indices seed the
            // generator; the crown shows patches.
            const auto cell = static_cast<std::uint64_t>(std::floor(p[0] / 0.6) * 73856093 +
                                                         std::floor(p[1] / 0.6) * 19349663 +
                                                         std::floor(p[2] / 0.6) * 83492791);
            const double shade = Random(cell).unit();
            colour = {channel(52 + 30 * shade), channel(104 + 44 * shade), channel(42 + 16 * shade)};
            break;
        }
        case Surface::Ground: {
            // A path strip south of the house, in line with the south door.
            const bool path = p[0] > 5.7 && p[0] < 6.9 && p[1] < 0;
            const double patch = 0.92 + 0.08 * std::sin(p[0] * 1.3) * std::sin(p[1] * 1.1);
            colour = path ? Colour{178, 170, 152}
                          : Colour{channel(92 * patch), channel(138 * patch), channel(60 * patch)};
            break;
        }
        }
        // Each channel is scaled by one factor within ±3 %.
        const double jitter = 1.0 + (random.unit() - 0.5) * 0.06;
        return {channel(colour[0] * jitter), channel(colour[1] * jitter), channel(colour[2] * jitter)};
    }
};

// The scene is built in full here, and construction throws when a tree has no station that sees
// it.
Scan::Scan(const House& house) : scene_(std::make_unique<Scene>(house)) {}

Scan::~Scan() = default;

quelmar::Point Scan::point(Layer layer, std::uint64_t index, std::uint64_t seed) const {
    const Scene& scene = *scene_;
    // Seed, index and layer are mixed into one state, so the same three always give the same
    // point.
    Random random(seed * 0x100000001B3ull ^ (index * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(layer)));
    // Drawn first, it fixes the tree aimed at and so the station list.
    const std::uint64_t target = random.next();
    const std::vector<Vec3>& stations = layer == Layer::Building  ? scene.allStations
                                        : layer == Layer::Terrain ? scene.outdoorStations
                                                                  : scene.treeStations[target % scene.crowns.size()];
    std::uint64_t station = random.next() % stations.size();
    // A station that cannot see what the layer holds in its direction gives way to the next.
    for (int attempt = 0; attempt < 4096; ++attempt) {
        if (attempt > 0 && attempt % 32 == 0)
            station = (station + 1) % stations.size();
        const Vec3& origin = stations[station];
        const Vec3 direction = scene.aim(layer, origin, target, random);
        const Ray ray{origin, direction, {1 / direction[0], 1 / direction[1], 1 / direction[2]}};
        const Hit hit = scene.cast(ray);
        if (hit.t == kInfinity || layerOf(hit.surface) != layer)
            continue;
        // The range is measured with a few millimetres of noise; leaves scatter deeper.
        double range = hit.t + (random.unit() + random.unit() - 1.0) * 0.003;
        // Crown points land 0 to 0.4 m deeper along the ray.
        if (hit.surface == Surface::Crown)
            range += random.unit() * 0.4;
        const Vec3 p = origin + range * direction;
        const Colour colour = scene.colourOf(hit, p, random);
        quelmar::Point point;
        const Vec3& site = scene.house.origin;
        // Site coordinates are rounded to the millimetre.
        point.x = std::round((site[0] + p[0]) * 1000.0) / 1000.0;
        point.y = std::round((site[1] + p[1]) * 1000.0) / 1000.0;
        point.z = std::round((site[2] + p[2]) * 1000.0) / 1000.0;
        // Red in the low byte, then green and blue, with a full alpha byte; writeLas takes the
        // three low bytes by shifting.
        point.color = std::uint32_t{colour[0]} | std::uint32_t{colour[1]} << 8 | std::uint32_t{colour[2]} << 16 |
                      0xFF000000u;
        const double reflectance = (colour[0] + colour[1] + colour[2]) / 765.0;
        // Brightness from the mean channel, scaled by a random 75 to 100 %.
        point.intensity = static_cast<std::uint16_t>(65535 * reflectance * (0.75 + 0.25 * random.unit()));
        // LAS classes: ground 2, high vegetation 5, building 6.
        point.classification = layer == Layer::Terrain ? 2 : layer == Layer::Vegetation ? 5 : 6;
        point.returnNumber = 1;
        // Ten microseconds per index.
        point.time = static_cast<double>(index) * 1e-5;
        return point;
    }
    throw std::runtime_error("The scan found no surface of the layer");
}

} // namespace demo_house
