/*
 * Writes test point clouds as GSPC files and a bridge manifest that lists them. writeCloud puts
 * down the signature, a version word of 2 and six float bounds, then each point's three floats and
 * its colour bytes. writePackage writes one such file per layer and then the manifest naming them.
 */
#include "cloud_files.h"

#include "test_support.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <limits>

namespace render_testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Bytes go out least significant first, whatever the host's order. For example, 1.0f (bits
// 0x3F800000) becomes 00 00 80 3F.
void appendFloat(std::string& bytes, float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

} // namespace

void writeCloud(const fs::path& file, const std::vector<CloudPoint>& points) {
    // The bounds are min x, max x, min y, max y, min z, max z. They start at the opposite extremes
    // so the first point sets both ends. With no points they stay at those extremes.
    std::array<float, 6> bounds{std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
                                std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
                                std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest()};
    std::string records;
    for (const CloudPoint& p : points) {
        const std::array<float, 3> xyz{p.x, p.y, p.z};
        for (int axis = 0; axis < 3; ++axis) {
            bounds[2 * axis] = std::min(bounds[2 * axis], xyz[axis]);
            bounds[2 * axis + 1] = std::max(bounds[2 * axis + 1], xyz[axis]);
            appendFloat(records, xyz[axis]);
        }
        for (std::uint8_t channel : p.colour)
            records.push_back(static_cast<char>(channel));
    }
    // The header is assembled after the records because the bounds are only known once every point
    // has been seen.
    std::string bytes = "GSPC";
    // Version 2 is a 32-bit little-endian word, in step with the manifest's "gspc-v2".
    bytes.append("\x02\x00\x00\x00", 4);
    for (float bound : bounds)
        appendFloat(bytes, bound);
    testing_support::writeFile(file, bytes + records);
}

fs::path writePackage(const fs::path& folder, const std::vector<Layer>& layers) {
    fs::create_directories(folder);
    json entries = json::array();
    for (std::size_t i = 0; i < layers.size(); ++i) {
        // Layer i is written to cloud-(i+1), so the first layer is cloud-1.gspc while its id is
        // layer0.
        const std::string file = "cloud-" + std::to_string(i + 1) + ".gspc";
        writeCloud(folder / file, layers[i].points);
        entries.push_back({{"anchor_m", layers[i].anchor}, {"count", layers[i].points.size()}, {"file", file},
                           {"id", "layer" + std::to_string(i)}, {"name", "Sken"}, {"bounds", nullptr}});
    }
    // Every layer's bounds are left null here, and the units are metres with a factor of 1.
    const json manifest = {{"display_colors", true}, {"format", "selvox-archicad-bridge"}, {"layers", entries},
                           {"metres_per_unit", 1.0},  {"pid", 1},       {"project", "/p/Site.qmp"},
                           {"source_unit", "m"},      {"transfer_format", "gspc-v2"}, {"version", 1}};
    testing_support::writeFile(folder / "bridge.svxbridge", manifest.dump(2));
    return folder / "bridge.svxbridge";
}

} // namespace render_testing
