/*
 * Builds E57 files from test plans. Each plan becomes a vectorChild with its optional name, pose
 * and bounds, and a compressed points vector whose prototype declares only the fields the plan
 * uses. The scan is attached to the root's data3D before its records are written. The writer is
 * closed once all scans are written.
 */
#include "e57_scans.h"

#include <e57/e57.h>

#include <memory>
#include <span>
#include <utility>

namespace testing_support {

namespace {

// Emitted only when the plan has a rotation; the translation is then always written alongside it.
std::unique_ptr<e57::Node> poseNode(const E57ScanPlan& plan) {
    auto pose = e57::structureNode("pose");
    auto rotation = e57::structureNode("rotation");
    const char* quaternion[] = {"w", "x", "y", "z"};
    for (std::size_t i = 0; i < 4; ++i)
        rotation->add(e57::floatNode(quaternion[i], (*plan.rotation)[i]));
    auto translation = e57::structureNode("translation");
    const char* axes[] = {"x", "y", "z"};
    for (std::size_t i = 0; i < 3; ++i)
        translation->add(e57::floatNode(axes[i], plan.translation[i]));
    pose->add(std::move(rotation));
    pose->add(std::move(translation));
    return pose;
}

std::unique_ptr<e57::Node> boundsNode(const std::array<double, 6>& bounds) {
    auto node = e57::structureNode("cartesianBounds");
    const char* names[] = {"xMinimum", "yMinimum", "zMinimum", "xMaximum", "yMaximum", "zMaximum"};
    for (std::size_t i = 0; i < 6; ++i)
        node->add(e57::floatNode(names[i], bounds[i]));
    return node;
}

// A plan can declare colour fields with no colour data, for a scan with no records.
bool declaresColor(const E57ScanPlan& plan) {
    return plan.declaresColor || !plan.rgb.empty();
}

std::unique_ptr<e57::Node> prototypeOf(const E57ScanPlan& plan) {
    auto prototype = e57::structureNode("prototype");
    for (const char* name : {"cartesianX", "cartesianY", "cartesianZ"})
        prototype->add(e57::floatNode(name, 0));
    if (declaresColor(plan))
        for (const char* name : {"colorRed", "colorGreen", "colorBlue"})
            prototype->add(e57::integerNode(name, 0, 0, 255));
    if (!plan.intensity.empty())
        prototype->add(e57::integerNode("intensity", 0, 0, 65535));
    return prototype;
}

void writeRecords(e57::Writer& writer, e57::Node& points, const E57ScanPlan& plan) {
    const std::size_t n = plan.xyz.size();
    // The per-point rows are transposed into one column per field, because each buffer feeds a
    // single prototype field.
    std::vector<double> coordinates[3];
    std::vector<std::uint16_t> colors[3];
    for (std::size_t axis = 0; axis < 3; ++axis)
        for (std::size_t i = 0; i < n; ++i) {
            coordinates[axis].push_back(plan.xyz[i][axis]);
            if (!plan.rgb.empty())
                colors[axis].push_back(plan.rgb[i][axis]);
        }
    // Copied because std::span<std::uint16_t> cannot view the plan's const vector.
    std::vector<std::uint16_t> intensity = plan.intensity;
    std::vector<e57::Buffer> buffers = {{"cartesianX", std::span<double>(coordinates[0])},
                                        {"cartesianY", std::span<double>(coordinates[1])},
                                        {"cartesianZ", std::span<double>(coordinates[2])}};
    // When colour is declared without rgb data, these buffers are empty columns.
    if (declaresColor(plan)) {
        buffers.push_back({"colorRed", std::span<std::uint16_t>(colors[0])});
        buffers.push_back({"colorGreen", std::span<std::uint16_t>(colors[1])});
        buffers.push_back({"colorBlue", std::span<std::uint16_t>(colors[2])});
    }
    if (!intensity.empty())
        buffers.push_back({"intensity", std::span<std::uint16_t>(intensity)});
    e57::CompressedVectorWriter cv = writer.write(points, std::move(buffers));
    // A scan without records only closes its vector.
    if (n > 0)
        cv.write(n);
    cv.close();
}

} // namespace

void writeE57Scans(const std::filesystem::path& path, const std::vector<E57ScanPlan>& scans) {
    e57::Writer writer(path);
    e57::Node* data3D = nullptr;
    for (const auto& child : writer.root().children)
        if (child->name == "data3D")
            data3D = child.get();
    for (const E57ScanPlan& plan : scans) {
        auto scan = e57::structureNode("vectorChild");
        if (!plan.name.empty())
            scan->add(e57::stringNode("name", plan.name));
        if (plan.rotation)
            scan->add(poseNode(plan));
        if (plan.bounds)
            scan->add(boundsNode(*plan.bounds));
        // The points node is attached to the scan, and the scan to data3D, before any records are
        // written to it.
        e57::Node& points = scan->add(e57::compressedVectorNode("points", prototypeOf(plan)));
        data3D->add(std::move(scan));
        writeRecords(writer, points, plan);
    }
    writer.close();
}

} // namespace testing_support
