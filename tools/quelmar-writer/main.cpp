// quelmar-writer: writes Quelmar projects for tests, benchmarks and the demo. See README.md.
#include "quelmar_writer.h"
#include "platform/text.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace quelmar::writer;

constexpr std::string_view kUsage =
    "usage:\n"
    "  quelmar-writer demo PROJECT [--points N] [--json FILE]\n"
    "  quelmar-writer generate PROJECT --points N [--name NAME] [--seed S] [--chunk-points N]\n"
    "                 [--zstd-level L] [--index-version V] [--json FILE]\n"
    "  quelmar-writer paint PROJECT CLOUD_ID (--sphere CX CY CZ R | --box X0 Y0 Z0 X1 Y1 Z1)\n"
    "                 --color RRGGBB [--json FILE]\n";

class Arguments {
public:
    Arguments(int argc, char** argv) : items_(argv + 1, argv + argc) {}

    std::string next(const char* what) {
        if (position_ >= items_.size())
            throw std::invalid_argument(std::string("Missing ") + what);
        return items_[position_++];
    }
    double number(const char* what) {
        const std::string text = next(what);
        std::size_t used = 0;
        const double value = std::stod(text, &used);
        if (used != text.size())
            throw std::invalid_argument(std::string("Invalid ") + what + ": " + text);
        return value;
    }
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

nlohmann::json layerJson(const WrittenCloud& cloud) {
    const auto& b = cloud.bounds;
    return {{"id", cloud.id},
            {"name", cloud.name},
            {"count", cloud.count},
            {"bounds", {{"min", {b[0], b[1], b[2]}}, {"max", {b[3], b[4], b[5]}}}}};
}

void report(const std::filesystem::path& project, const std::vector<WrittenCloud>& clouds,
            const std::string& jsonFile) {
    nlohmann::json layers = nlohmann::json::array();
    for (const WrittenCloud& cloud : clouds)
        layers.push_back(layerJson(cloud));
    const nlohmann::json document = {{"project", std::filesystem::absolute(project).string()}, {"layers", layers}};
    std::cout << document.dump(2) << '\n';
    if (!jsonFile.empty()) {
        std::ofstream out(jsonFile, std::ios::binary | std::ios::trunc);
        out << document.dump(2) << '\n';
        if (!out.flush())
            throw std::runtime_error("Cannot write " + jsonFile);
    }
}

// Three layers of a small site: a terrain moved into site coordinates, a building with its
// interior cropped away and a repainted facade, and vegetation cut to a slab.
ProjectSpec demoProject(const std::filesystem::path& file, std::uint64_t points) {
    ProjectSpec plan;
    plan.projectFile = file;

    CloudSpec terrain = generatedCloud(cloudId(1), "Terrain", generator(points, {0, 0, 0}, {120, 80, 6}, 11));
    // Turned and shifted onto the site, so that the terrain lies under the building as a survey
    // registered to the building's grid would.
    terrain.pointOps = {rotationAboutZ(std::numbers::pi / 6, {40.0, -25.0, -6.5})};

    CloudSpec building =
        generatedCloud(cloudId(2), "Building", generator(points / 2, {30, 20, 0}, {60, 45, 18}, 12));
    building.pointOps = {boxRemove({35, 25, 1}, {55, 40, 17}),
                         boxPaint({30, 20, 0}, {31, 45, 18}, rgba(200, 40, 40))};

    CloudSpec vegetation =
        generatedCloud(cloudId(3), "Vegetation", generator(points / 4, {0, 50, 0}, {40, 80, 12}, 13));
    vegetation.generator->color = rgba(60, 140, 50);
    vegetation.pointOps = {slabCrop({20, 65, 4}, {0, 0, 1}, 6.0),
                           spherePaint({20, 65, 4}, 5.0, rgba(250, 220, 30))};

    plan.clouds = {terrain, building, vegetation};
    return plan;
}

int run(int argc, char** argv) {
    Arguments args(argc, argv);
    const std::string command = args.next("command");
    const auto started = std::chrono::steady_clock::now();
    std::string jsonFile;

    if (command == "demo" || command == "generate") {
        const std::filesystem::path project = platform::pathFromUtf8(args.next("project file"));
        std::uint64_t points = command == "demo" ? 3'000'000 : 0;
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
        ProjectSpec plan;
        plan.projectFile = project;
        if (command == "demo") {
            plan = demoProject(project, points);
        } else {
            cloud.generator->count = points;
            plan.clouds = {cloud};
        }
        const WrittenProject written = writeProject(plan);
        report(project, written.clouds, jsonFile);
    } else if (command == "paint") {
        const std::filesystem::path project = platform::pathFromUtf8(args.next("project file"));
        const std::string id = args.next("cloud id");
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
        region->p[region->kind == 5 ? 4 : 6] = static_cast<double>(color & 0xFFFFFFu);
        report(project, {appendPointOperation(project, id, *region)}, jsonFile);
    } else {
        throw std::invalid_argument("Unknown command " + command);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::cerr << "quelmar-writer: " << command << " took " << took.count() << " s\n";
    return 0;
}

} // namespace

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
