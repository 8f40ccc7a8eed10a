/*
 * Writes one scan of coloured points into an E57 file through the e57 library. The constructor
 * builds the scan node, with its guid, name, colour limits and a compressed vector of x, y, z,
 * red, green and blue, under data3D. It then opens a vector writer bound to six block-sized column
 * buffers, with the index placed first. add copies points into those columns and hands each full
 * block of 65536 to the vector writer, keeping per-axis bounds as it goes. finish writes the
 * partial block, closes the vector, adds the cartesian bounds to the scan and closes the file; it
 * throws when no point was written.
 */
#include "e57out/e57out.h"

#include "platform/text.h"
#include <e57/e57.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quelmar {

namespace {

constexpr std::size_t kBlock = 65536;
constexpr double kLowest = std::numeric_limits<double>::lowest();
constexpr double kHighest = std::numeric_limits<double>::max();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr std::int64_t kFullMinimum = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kFullMaximum = std::numeric_limits<std::int64_t>::max();

// Each channel's limits are 0 and 255, stored as integers whose own allowed range is the full
// int64 span; they match the 0..255 range of the prototype's colour fields.
std::unique_ptr<e57::Node> colorLimits() {
    auto limits = e57::structureNode("colorLimits");
    for (const char* name : {"colorRedMinimum", "colorGreenMinimum", "colorBlueMinimum"})
        limits->add(e57::integerNode(name, 0, kFullMinimum, kFullMaximum));
    for (const char* name : {"colorRedMaximum", "colorGreenMaximum", "colorBlueMaximum"})
        limits->add(e57::integerNode(name, 255, kFullMinimum, kFullMaximum));
    return limits;
}

// A point record holds three doubles over the whole finite double range and three colour bytes
// within 0..255; these names must match the columns State binds to the writer.
std::unique_ptr<e57::Node> pointPrototype() {
    auto prototype = e57::structureNode("prototype");
    for (const char* name : {"cartesianX", "cartesianY", "cartesianZ"})
        prototype->add(e57::floatNode(name, 0, kLowest, kHighest));
    for (const char* name : {"colorRed", "colorGreen", "colorBlue"})
        prototype->add(e57::integerNode(name, 0, 0, 255));
    return prototype;
}

} // namespace

// Shared by every method through state_. inBlock counts points sitting in the columns that are not
// yet written, while written counts every point taken.
struct E57ScanWriter::State {
    e57::Writer writer;
    e57::Node* scan = nullptr;
    std::vector<double> coordinate[3];
    std::vector<std::uint8_t> color[3];
    // Starting at +infinity and -infinity, the first point taken sets both bounds of each axis.
    double minimum[3] = {kInfinity, kInfinity, kInfinity};
    double maximum[3] = {-kInfinity, -kInfinity, -kInfinity};
    std::size_t inBlock = 0;
    std::uint64_t written = 0;
    std::optional<e57::CompressedVectorWriter> points;

    State(const std::filesystem::path& target, std::string scanName) : writer(target) {
        auto node = e57::structureNode("vectorChild");
        node->add(e57::stringNode("guid", platform::newIdentity()));
        node->add(e57::stringNode("name", std::move(scanName)));
        node->add(colorLimits());
        e57::Node& pointsNode = node->add(e57::compressedVectorNode("points", pointPrototype()));
        // The raw pointer is taken before the node is moved into data3D, so that finish can still
        // add bounds to the scan.
        scan = node.get();
        for (const auto& child : writer.root().children)
            if (child->name == "data3D")
                child->add(std::move(node));
        // The columns get their full size before the spans are made, because the writer keeps
        // those spans; resizing a vector later could move its storage away from them.
        for (int i = 0; i < 3; ++i) {
            coordinate[i].resize(kBlock);
            color[i].resize(kBlock);
        }
        points.emplace(writer.write(
            pointsNode, {{"cartesianX", std::span<double>(coordinate[0])},
                         {"cartesianY", std::span<double>(coordinate[1])},
                         {"cartesianZ", std::span<double>(coordinate[2])},
                         {"colorRed", std::span<std::uint8_t>(color[0])},
                         {"colorGreen", std::span<std::uint8_t>(color[1])},
                         {"colorBlue", std::span<std::uint8_t>(color[2])}},
            e57::IndexPlacement::First));
    }

    // Copies points that fit in the block into its columns. The bounds are kept in locals for the
    // loop: stored through the object, each store to a column could change them as far as the
    // compiler knows, and every point would load them again.
    void take(std::span<const ScanPoint> block) {
        // The pointers start at inBlock, so a block partly filled by an earlier add keeps its
        // points; add passes at most kBlock - inBlock points.
        double* xyz[3] = {coordinate[0].data() + inBlock, coordinate[1].data() + inBlock, coordinate[2].data() + inBlock};
        std::uint8_t* rgb[3] = {color[0].data() + inBlock, color[1].data() + inBlock, color[2].data() + inBlock};
        double low[3] = {minimum[0], minimum[1], minimum[2]};
        double high[3] = {maximum[0], maximum[1], maximum[2]};
        for (std::size_t k = 0; k < block.size(); ++k) {
            const ScanPoint& point = block[k];
            const double value[3] = {point.x, point.y, point.z};
            for (int i = 0; i < 3; ++i) {
                low[i] = std::min(low[i], value[i]);
                high[i] = std::max(high[i], value[i]);
                xyz[i][k] = value[i];
                // Red is the lowest byte of color, green the next and blue the third, and the top
                // byte is dropped. For example, 0x00123456 gives red 0x56, green 0x34 and blue
                // 0x12.
                rgb[i][k] = static_cast<std::uint8_t>(point.color >> (8 * i) & 0xFF);
            }
        }
        for (int i = 0; i < 3; ++i) {
            minimum[i] = low[i];
            maximum[i] = high[i];
        }
        inBlock += block.size();
        written += block.size();
    }
};

E57ScanWriter::E57ScanWriter(const std::filesystem::path& target, std::string scanName)
    : state_(std::make_unique<State>(target, std::move(scanName))) {}

E57ScanWriter::~E57ScanWriter() = default;

void E57ScanWriter::add(std::span<const ScanPoint> points) {
    State& s = *state_;
    while (!points.empty()) {
        // The span is split at block boundaries. With 65000 points already in the block and 2000
        // given, 536 fill it, the block is written, and the other 1464 start the next one.
        const std::size_t n = std::min(points.size(), kBlock - s.inBlock);
        s.take(points.first(n));
        points = points.subspan(n);
        if (s.inBlock == kBlock) {
            s.points->write(kBlock);
            // After a full block is written, resetting inBlock lets the next take overwrite the
            // columns from the start.
            s.inBlock = 0;
        }
    }
}

void E57ScanWriter::add(double x, double y, double z, std::uint32_t color) {
    const ScanPoint point{x, y, z, color};
    add(std::span<const ScanPoint>(&point, 1));
}

std::uint64_t E57ScanWriter::count() const noexcept {
    return state_->written;
}

void E57ScanWriter::finish() {
    State& s = *state_;
    if (s.inBlock > 0)
        s.points->write(s.inBlock);
    s.inBlock = 0;
    s.points->close();
    // The points vector is closed before this check, so it is closed even for an empty cloud.
    if (s.written == 0)
        throw std::runtime_error("Cannot normalize an empty cloud");
    // These bounds are the minimum and maximum that take kept over every point.
    auto bounds = e57::structureNode("cartesianBounds");
    const char* names[3][2] = {{"xMinimum", "xMaximum"}, {"yMinimum", "yMaximum"}, {"zMinimum", "zMaximum"}};
    for (int i = 0; i < 3; ++i) {
        bounds->add(e57::floatNode(names[i][0], s.minimum[i]));
        bounds->add(e57::floatNode(names[i][1], s.maximum[i]));
    }
    s.scan->add(std::move(bounds));
    s.writer.close();
}

} // namespace quelmar
