// One scan in metres from any point source, streamed through fixed blocks: at most one block of
// points is held, whatever the size of the source.
#include "e57out/e57out.h"

#include "applink/applink.h"
#include "e57.h"
#include "sources/sources.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace quelmar {

namespace {

constexpr std::size_t kBlock = 65536;
constexpr double kLowest = std::numeric_limits<double>::lowest();
constexpr double kHighest = std::numeric_limits<double>::max();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr std::int64_t kFullMinimum = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kFullMaximum = std::numeric_limits<std::int64_t>::max();

std::unique_ptr<e57::Node> colorLimits() {
    auto limits = e57::structureNode("colorLimits");
    for (const char* name : {"colorRedMinimum", "colorGreenMinimum", "colorBlueMinimum"})
        limits->add(e57::integerNode(name, 0, kFullMinimum, kFullMaximum));
    for (const char* name : {"colorRedMaximum", "colorGreenMaximum", "colorBlueMaximum"})
        limits->add(e57::integerNode(name, 255, kFullMinimum, kFullMaximum));
    return limits;
}

std::unique_ptr<e57::Node> pointPrototype() {
    auto prototype = e57::structureNode("prototype");
    for (const char* name : {"cartesianX", "cartesianY", "cartesianZ"})
        prototype->add(e57::floatNode(name, 0, kLowest, kHighest));
    for (const char* name : {"colorRed", "colorGreen", "colorBlue"})
        prototype->add(e57::integerNode(name, 0, 0, 255));
    return prototype;
}

// The blocks handed to the compressed-vector writer, the running bounds and the counts.
struct NormalizedBlocks {
    std::vector<double> coordinate[3];
    std::vector<std::uint8_t> color[3];
    double minimum[3] = {kInfinity, kInfinity, kInfinity};
    double maximum[3] = {-kInfinity, -kInfinity, -kInfinity};
    std::size_t inBlock = 0;
    std::uint64_t written = 0;

    NormalizedBlocks() {
        for (auto& c : coordinate)
            c.resize(kBlock);
        for (auto& c : color)
            c.resize(kBlock);
    }

    std::vector<e57::Buffer> buffers() {
        return {{"cartesianX", std::span<double>(coordinate[0])},  {"cartesianY", std::span<double>(coordinate[1])},
                {"cartesianZ", std::span<double>(coordinate[2])},  {"colorRed", std::span<std::uint8_t>(color[0])},
                {"colorGreen", std::span<std::uint8_t>(color[1])}, {"colorBlue", std::span<std::uint8_t>(color[2])}};
    }
};

// The sink that scales each point and fills the blocks, writing each block when it is full.
PointSink normalizedPointSink(const double& scale, NormalizedBlocks& blocks, e57::CompressedVectorWriter& writer) {
    return [&scale, &blocks, &writer](const Point& point) {
        const double scaled[3] = {scale * point.x, scale * point.y, scale * point.z};
        if (!std::isfinite(scaled[0]) || !std::isfinite(scaled[1]) || !std::isfinite(scaled[2]))
            throw std::runtime_error("Invalid normalized coordinate");
        const std::size_t at = blocks.inBlock;
        for (int i = 0; i < 3; ++i) {
            blocks.minimum[i] = std::min(blocks.minimum[i], scaled[i]);
            blocks.maximum[i] = std::max(blocks.maximum[i], scaled[i]);
            blocks.coordinate[i][at] = scaled[i];
            blocks.color[i][at] = static_cast<std::uint8_t>(point.color >> (8 * i) & 0xFF);
        }
        ++blocks.written;
        if (++blocks.inBlock == kBlock) {
            writer.write(kBlock);
            blocks.inBlock = 0;
        }
    };
}

} // namespace

void normalizeE57(const std::filesystem::path& source, double scale, const std::filesystem::path& target) {
    if (!std::isfinite(scale) || !(scale > 0) || scale > 1000)
        throw std::runtime_error("Invalid normalization scale or existing output");
    std::error_code error;
    const bool exists = std::filesystem::exists(target, error);
    if (error)
        throw std::filesystem::filesystem_error("exists", target, error);
    if (exists)
        throw std::runtime_error("Invalid normalization scale or existing output");

    e57::Writer writer(target);
    auto scan = e57::structureNode("vectorChild");
    scan->add(e57::stringNode("guid", mcp::newIdentity()));
    scan->add(e57::stringNode("name", "Selvox Bridge - metres"));
    scan->add(colorLimits());
    e57::Node& points = scan->add(e57::compressedVectorNode("points", pointPrototype()));
    e57::Node& scanNode = *scan;
    for (const auto& child : writer.root().children)
        if (child->name == "data3D")
            child->add(std::move(scan));

    NormalizedBlocks blocks;
    e57::CompressedVectorWriter pointWriter = writer.write(points, blocks.buffers());
    Progress progress;
    readPointSource(source, normalizedPointSink(scale, blocks, pointWriter), progress);
    if (blocks.inBlock > 0)
        pointWriter.write(blocks.inBlock);
    pointWriter.close();
    if (blocks.written == 0)
        throw std::runtime_error("Cannot normalize an empty cloud");

    auto bounds = e57::structureNode("cartesianBounds");
    const char* names[3][2] = {{"xMinimum", "xMaximum"}, {"yMinimum", "yMaximum"}, {"zMinimum", "zMaximum"}};
    for (int i = 0; i < 3; ++i) {
        bounds->add(e57::floatNode(names[i][0], blocks.minimum[i]));
        bounds->add(e57::floatNode(names[i][1], blocks.maximum[i]));
    }
    scanNode.add(std::move(bounds));
    writer.close();
    finalizeE57Pages(target, progress);
}

} // namespace quelmar
