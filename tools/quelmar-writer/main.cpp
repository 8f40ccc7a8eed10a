// quelmar-writer: writes Quelmar projects for tests, benchmarks and the demo. See README.md.
#include "quelmar_writer.h"
#include "demo_house.h"
#include "platform/text.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace quelmar::writer;

// Printed after the message of any std::invalid_argument that reaches main, so that bad or missing
// command-line input is followed by this usage text.
constexpr std::string_view kUsage =
    "usage:\n"
    "  quelmar-writer demo PROJECT [--points N] [--json FILE]\n"
    "  quelmar-writer generate PROJECT --points N [--name NAME] [--seed S] [--chunk-points N]\n"
    "                 [--zstd-level L] [--index-version V] [--json FILE]\n"
    "  quelmar-writer paint PROJECT CLOUD_ID (--sphere CX CY CZ R | --box X0 Y0 Z0 X1 Y1 Z1)\n"
    "                 --color RRGGBB [--json FILE]\n";

// A cursor over the command line, skipping the program name. Each read consumes one word and
// throws std::invalid_argument, naming the expected item, when the words run out or do not parse.
class Arguments {
public:
    Arguments(int argc, char** argv) : items_(argv + 1, argv + argc) {}

    // Returns the next word and advances. With nothing left it throws, for example "Missing
    // project file", which main turns into the usage text and exit code 2.
    std::string next(const char* what) {
        if (position_ >= items_.size())
            throw std::invalid_argument(std::string("Missing ") + what);
        return items_[position_++];
    }
    // The whole word must parse as a double: "2.5" gives 2.5, while "2.5m" stops after three of
    // its four characters and is rejected. A word with no leading number makes std::stod throw on
    // its own.
    double number(const char* what) {
        const std::string text = next(what);
        std::size_t used = 0;
        const double value = std::stod(text, &used);
        if (used != text.size())
            throw std::invalid_argument(std::string("Invalid ") + what + ": " + text);
        return value;
    }
    // The same whole-word rule as number, using std::stoull, for point counts, seeds, chunk sizes
    // and versions.
    std::uint64_t count(const char* what) {
        const std::string text = next(what);
        std::size_t used = 0;
        const unsigned long long value = std::stoull(text, &used);
        if (used != text.size())
            throw std::invalid_argument(std::string("Invalid ") + what + ": " + text);
        return value;
    }
    bool done() const { return position_ >= items_.size(); }

private:
    std::vector<std::string> items_;
    std::size_t position_ = 0;
};

// Bounds hold the minimum x, y and z in entries 0 to 2 and the maximum in entries 3 to 5. The JSON
// splits them into min and max triples.
nlohmann::json layerJson(const WrittenCloud& cloud) {
    const auto& b = cloud.bounds;
    return {{"id", cloud.id},
            {"name", cloud.name},
            {"count", cloud.count},
            {"bounds", {{"min", {b[0], b[1], b[2]}}, {"max", {b[3], b[4], b[5]}}}}};
}

// document is taken by value so that callers can pass extra keys; the demo adds storeys and
// outline. The same text goes to stdout and, when jsonFile is not empty, replaces that file. A
// failed write of the file throws std::runtime_error, which main reports with exit code 1.
void report(const std::filesystem::path& project, const std::vector<WrittenCloud>& clouds,
            const std::string& jsonFile, nlohmann::json document = nlohmann::json::object()) {
    nlohmann::json layers = nlohmann::json::array();
    for (const WrittenCloud& cloud : clouds)
        layers.push_back(layerJson(cloud));
    document["project"] = std::filesystem::absolute(project).string();
    document["layers"] = layers;
    std::cout << document.dump(2) << '\n';
    if (!jsonFile.empty()) {
        std::ofstream out(jsonFile, std::ios::binary | std::ios::trunc);
        out << document.dump(2) << '\n';
        if (!out.flush())
            throw std::runtime_error("Cannot write " + jsonFile);
    }
}

// Three layers of a scanned house on its plot, each a simulated scan of its own surfaces: the
// terrain, registered in its scanner's own frame and moved onto the site by a rigid transform;
// the building, with a parked car cropped away and a damp patch painted red; the trees, cut to
// the slab between their trunks' feet and the tallest crown's top, one crown painted yellow.
ProjectSpec demoProject(const std::filesystem::path& file, std::uint64_t points,
                        const std::shared_ptr<const demo_house::Scan>& scan, const demo_house::House& house) {
    ProjectSpec plan;
    plan.projectFile = file;
    // Shifts a house-relative point by house.origin into site coordinates. Every region below is
    // given relative to the house and goes through this lambda.
    const auto site = [&](const demo_house::Vec3& p) {
        return Vec3{house.origin[0] + p[0], house.origin[1] + p[1], house.origin[2] + p[2]};
    };
    // The shared_ptr is copied into each source, so the Scan stays alive after demoProject
    // returns. A point depends only on its layer, its index and the layer's seed.
    const auto scanned = [&](demo_house::Layer layer, std::uint64_t count, std::uint64_t seed) {
        return PointSource{count, [scan, layer, seed](std::uint64_t i) { return scan->point(layer, i, seed); }};
    };

    // The terrain scanner's frame: its station, turned 30 degrees from the site's grid.
    const double turn = std::numbers::pi / 6;
    const Vec3 station = site(house.scannerStations.front());
    CloudSpec terrain = cloudOf(cloudId(1), "Terrain", {});
    // Terrain points are stored in the scanner frame: the offset from the station is turned by
    // minus turn, and the height is taken relative to the station. The op below turns by plus turn
    // and adds the station back, so the edit returns each point to its site position. A point 1 m
    // east of the station is stored at x ≈ 0.866, y = -0.5, and the edit puts it back 1 m east.
    terrain.source = PointSource{points, [scan, station, turn](std::uint64_t i) {
                                     quelmar::Point p = scan->point(demo_house::Layer::Terrain, i, 11);
                                     const double dx = p.x - station[0], dy = p.y - station[1];
                                     p.x = std::cos(turn) * dx + std::sin(turn) * dy;
                                     p.y = -std::sin(turn) * dx + std::cos(turn) * dy;
                                     p.z -= station[2];
                                     return p;
                                 }};
    terrain.pointOps = {rotationAboutZ(turn, station)};

    CloudSpec building = cloudOf(cloudId(2), "Building", {});
    // Layer sizes follow the point count: the default of 3,000,000 gives 3,000,000 terrain,
    // 1,500,000 building and 750,000 vegetation points.
    building.source = scanned(demo_house::Layer::Building, points / 2, 12);
    const demo_house::Box& car = house.parkedCar;
    // The car's box grows by 0.1 on every side before removal. The paint box is a slab 0.1 thick
    // around the house's x = 0 plane. Ops run in order, so points removed by the first op never
    // reach the paint.
    building.pointOps = {boxRemove(site({car.min[0] - 0.1, car.min[1] - 0.1, car.min[2] - 0.1}),
                                   site({car.max[0] + 0.1, car.max[1] + 0.1, car.max[2] + 0.1})),
                         boxPaint(site({-0.05, 1.0, -0.4}), site({0.05, 4.0, 0.9}), rgba(200, 40, 40))};

    CloudSpec vegetation = cloudOf(cloudId(3), "Vegetation", {});
    vegetation.source = scanned(demo_house::Layer::Vegetation, points / 4, 13);
    const demo_house::Tree& tree = house.trees.front();
    // The slab is centred 6 m above the house origin along +z and is 11 thick, so it keeps points
    // from 0.5 to 11.5 above the origin. The sphere is centred at the first tree's ground height
    // plus its crown height, with a radius 0.5 larger than the crown radius.
    vegetation.pointOps = {slabCrop(site({0, 0, 6.0}), {0, 0, 1}, 11.0),
                           spherePaint(site({tree.x, tree.y, house.groundAt(tree.x, tree.y) + tree.crownHeight}),
                                       tree.crownRadius + 0.5, rgba(250, 220, 30))};

    plan.clouds = {terrain, building, vegetation};
    return plan;
}

// The storeys of the house with their floor levels in site coordinates, for a host that sets up
// its stories to match.
nlohmann::json storeysJson(const demo_house::House& house) {
    nlohmann::json storeys = nlohmann::json::array();
    for (const demo_house::Storey& storey : house.storeys)
        storeys.push_back({{"name", storey.name}, {"level", house.origin[2] + storey.level}});
    return storeys;
}

// The house's outer walls' extent in site coordinates, for pictures framed on the building.
nlohmann::json outlineJson(const demo_house::House& house) {
    const demo_house::Vec3& origin = house.origin;
    // Covers only x and y: a rectangle starting at the origin, spanning width along x and depth
    // along y.
    return {{"min", {origin[0], origin[1]}}, {"max", {origin[0] + house.width, origin[1] + house.depth}}};
}

// Parses the command and its options, writes or edits the project and prints the JSON report. The
// elapsed time goes to stderr, so stdout carries only the JSON.
int run(int argc, char** argv) {
    Arguments args(argc, argv);
    const std::string command = args.next("command");
    const auto started = std::chrono::steady_clock::now();
    std::string jsonFile;

    if (command == "demo" || command == "generate") {
        const std::filesystem::path project = platform::pathFromUtf8(args.next("project file"));
        // demo defaults to 3,000,000 points. generate starts at 0, so the check below fails unless
        // --points is given.
        std::uint64_t points = command == "demo" ? 3'000'000 : 0;
        // The generated cloud is built before the options are read, so the generate-only options
        // can adjust it; its point count is set only after parsing. Its box runs from the origin
        // to (100, 100, 20). demo rejects these options as unknown.
        CloudSpec cloud = generatedCloud(cloudId(1), "Cloud", generator(0, {0, 0, 0}, {100, 100, 20}));
        while (!args.done()) {
            const std::string option = args.next("option");
            if (option == "--points")
                points = args.count("point count");
            else if (option == "--json")
                jsonFile = args.next("JSON file");
            else if (command == "generate" && option == "--name")
                cloud.name = args.next("name");
            else if (command == "generate" && option == "--seed")
                cloud.generator->seed = args.count("seed");
            else if (command == "generate" && option == "--chunk-points")
                cloud.chunkPoints = static_cast<std::uint32_t>(args.count("chunk size"));
            else if (command == "generate" && option == "--zstd-level")
                cloud.zstdLevel = static_cast<int>(args.number("zstd level"));
            else if (command == "generate" && option == "--index-version")
                cloud.indexVersion = static_cast<int>(args.count("index version"));
            else
                throw std::invalid_argument("Unknown option " + option);
        }
        if (points == 0)
            throw std::invalid_argument("--points must be at least 1");
        if (command == "demo") {
            const demo_house::House house = demo_house::demoHouse();
            const auto scan = std::make_shared<const demo_house::Scan>(house);
            const WrittenProject written = writeProject(demoProject(project, points, scan, house));
            report(project, written.clouds, jsonFile, {{"storeys", storeysJson(house)}, {"outline", outlineJson(house)}});
        } else {
            ProjectSpec plan;
            plan.projectFile = project;
            cloud.generator->count = points;
            plan.clouds = {cloud};
            report(project, writeProject(plan).clouds, jsonFile);
        }
    } else if (command == "paint") {
        const std::filesystem::path project = platform::pathFromUtf8(args.next("project file"));
        const std::string id = args.next("cloud id");
        // Regions are built with colour 0 and receive the colour only after all options are read,
        // so --color may come before or after the region. A later --sphere or --box replaces an
        // earlier one.
        std::optional<OperationRow> region;
        std::uint32_t color = 0;
        bool haveColor = false;
        while (!args.done()) {
            const std::string option = args.next("option");
            if (option == "--sphere") {
                const Vec3 centre{args.number("x"), args.number("y"), args.number("z")};
                region = spherePaint(centre, args.number("radius"), 0);
            } else if (option == "--box") {
                const Vec3 min{args.number("x"), args.number("y"), args.number("z")};
                region = boxPaint(min, {args.number("x"), args.number("y"), args.number("z")}, 0);
            } else if (option == "--color") {
                // Exactly six hex digits are required. "C82828" gives 0xC82828, split from the
                // high byte down into 200, 40 and 40.
                const std::string hex = args.next("colour");
                std::size_t used = 0;
                const unsigned long value = std::stoul(hex, &used, 16);
                if (hex.size() != 6 || used != 6)
                    throw std::invalid_argument("--color takes six hexadecimal digits RRGGBB");
                color = rgba(static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                             static_cast<std::uint8_t>(value));
                haveColor = true;
            } else if (option == "--json") {
                jsonFile = args.next("JSON file");
            } else {
                throw std::invalid_argument("Unknown option " + option);
            }
        }
        if (!region || !haveColor)
            throw std::invalid_argument("paint needs a region (--sphere or --box) and --color");
        // The colour slot depends on the kind: a sphere paint (kind 5) keeps it in p[4] and a box
        // paint (kind 6) in p[6], as spherePaint and boxPaint store it. The mask keeps only the
        // low 24 bits, as those builders do.
        region->p[region->kind == 5 ? 4 : 6] = static_cast<double>(color & 0xFFFFFFu);
        // The report lists only the edited cloud, with the count and bounds that
        // appendPointOperation returns.
        report(project, {appendPointOperation(project, id, *region)}, jsonFile);
    } else {
        throw std::invalid_argument("Unknown command " + command);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::cerr << "quelmar-writer: " << command << " took " << took.count() << " s\n";
    return 0;
}

} // namespace

// A std::invalid_argument prints the message and the usage and exits with 2. Any other
// std::exception prints only the message and exits with 1.
int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::invalid_argument& e) {
        std::cerr << e.what() << '\n' << kUsage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
}
