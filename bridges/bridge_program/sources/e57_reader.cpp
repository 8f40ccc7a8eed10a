// The 3D scans of an E57 file, each point moved by its scan's pose into the file's common
// coordinate system. The scan header is filled from the element tree the way E57 files in the
// wild expect to be read: limits fall back to the prototype's declared ranges.
#include "sources/detail/readers.h"

#include <e57/e57.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quelmar::detail {

namespace {

// Length of every Blocks buffer, and so of each span readScan hands to the compressed-vector
// reader; the inner loop there indexes those spans only with j below the count that read()
// returns.
constexpr std::size_t kBlockCapacity = 65536;

// Everything readScan needs about one scan, filled by readScanHeader. The rotation starts as the
// identity quaternion (w = 1) and the translation as zero, so a scan without a pose keeps its
// points where they are. The bool members record only whether the prototype has a field of that
// name.
struct ScanHeader {
    // Points into the element tree of the reader the header was read from, and is used only while
    // that reader is open.
    const e57::Node* points = nullptr;
    std::uint64_t count = 0;
    double rotation[4] = {1, 0, 0, 0}; // w, x, y, z
    double translation[3] = {0, 0, 0};
    // The range mapped onto 0..65535 by intensityValue; lo == hi (the reset value) means that no
    // range is known.
    double intensityMinimum = 0;
    double intensityMaximum = 0;
    // Per-channel ranges for colorByte, in the order red, green, blue; a channel left at 0..0 is
    // clamped rather than scaled.
    std::array<double, 3> colorMinimum{};
    std::array<double, 3> colorMaximum{};
    // Added to each record's timeStamp to give Point::time.
    double acquisitionStart = 0;
    // A scan is read as cartesian only when all three entries are true, and as spherical only when
    // all three spherical entries are.
    bool cartesian[3] = {};
    bool cartesianInvalid = false;
    bool spherical[3] = {};
    bool sphericalInvalid = false;
    bool intensity = false;
    bool intensityInvalid = false;
    bool color[3] = {};
    bool colorInvalid = false;
    bool timeStamp = false;
    bool timeStampInvalid = false;
    bool returnIndex = false;
};

// The declared range of a prototype field, in the units of its values.
std::pair<double, double> declaredRange(const e57::Node& field) {
    switch (field.type) {
    case e57::NodeType::Integer:
        return {static_cast<double>(field.minimum), static_cast<double>(field.maximum)};
    case e57::NodeType::ScaledInteger:
        return {static_cast<double>(field.minimum) * field.scale + field.offset,
                static_cast<double>(field.maximum) * field.scale + field.offset};
    case e57::NodeType::Float:
        return {field.realMinimum, field.realMaximum};
    default:
        return {0, 0};
    }
}

// The path is resolved relative to node. A missing element yields the fallback, so absent optional
// metadata keeps the defaults chosen by the caller.
double numberAt(const e57::Node& node, std::string_view path, double fallback) {
    const e57::Node* found = node.find(path);
    return found ? found->number() : fallback;
}

// Returns false when the scan is not a Structure, has no CompressedVector "points" or has no
// prototype. In that case header is left as it was; only a true return resets it and fills it.
bool readScanHeader(const e57::Node& scan, ScanHeader& header) {
    const e57::Node* points = scan.child("points");
    if (scan.type != e57::NodeType::Structure || !points || points->type != e57::NodeType::CompressedVector)
        return false;
    const e57::Node* prototype = points->child("prototype");
    if (!prototype)
        return false;
    // readScans reuses one header for every scan, so the reset keeps flags and limits from a
    // previous scan from carrying over.
    header = ScanHeader{};
    header.points = points;
    header.count = points->recordCount;
    // Each quaternion component falls back on its own, so a rotation that lacks w still gets w =
    // 1.
    if (const e57::Node* rotation = scan.find("pose/rotation")) {
        header.rotation[0] = numberAt(*rotation, "w", 1);
        header.rotation[1] = numberAt(*rotation, "x", 0);
        header.rotation[2] = numberAt(*rotation, "y", 0);
        header.rotation[3] = numberAt(*rotation, "z", 0);
    }
    if (const e57::Node* translation = scan.find("pose/translation")) {
        header.translation[0] = numberAt(*translation, "x", 0);
        header.translation[1] = numberAt(*translation, "y", 0);
        header.translation[2] = numberAt(*translation, "z", 0);
    }
    // With no acquisitionStart, a point's time is its timeStamp alone.
    header.acquisitionStart = numberAt(scan, "acquisitionStart/dateTimeValue", 0);
    // Checks only that a field of this name exists, not its type.
    const auto has = [&](std::string_view name) { return prototype->child(name) != nullptr; };
    const char* cartesian[] = {"cartesianX", "cartesianY", "cartesianZ"};
    const char* spherical[] = {"sphericalRange", "sphericalAzimuth", "sphericalElevation"};
    const char* colors[] = {"colorRed", "colorGreen", "colorBlue"};
    for (int i = 0; i < 3; ++i) {
        header.cartesian[i] = has(cartesian[i]);
        header.spherical[i] = has(spherical[i]);
        header.color[i] = has(colors[i]);
    }
    header.cartesianInvalid = has("cartesianInvalidState");
    header.sphericalInvalid = has("sphericalInvalidState");
    header.intensityInvalid = has("isIntensityInvalid");
    header.colorInvalid = has("isColorInvalid");
    header.timeStamp = has("timeStamp");
    header.timeStampInvalid = has("isTimeStampInvalid");
    header.returnIndex = has("returnIndex");

    // A Float intensity is scaled by its declared range; integer intensities by intensityLimits
    // when they say something, else by the declared range.
    if (const e57::Node* intensity = prototype->child("intensity")) {
        header.intensity = true;
        auto [lo, hi] = declaredRange(*intensity);
        // A maximum of 0 counts as unset limits. For example, an Integer field declared 0..65535
        // with intensityMaximum 2047 gives 0..2047, so a value of 2047 becomes 65535.
        if (intensity->type != e57::NodeType::Float && scan.child("intensityLimits") &&
            numberAt(scan, "intensityLimits/intensityMaximum", 0) != 0) {
            lo = numberAt(scan, "intensityLimits/intensityMinimum", 0);
            hi = numberAt(scan, "intensityLimits/intensityMaximum", 0);
        }
        header.intensityMinimum = lo;
        header.intensityMaximum = hi;
    }
    const char* limitNames[3][2] = {{"colorLimits/colorRedMinimum", "colorLimits/colorRedMaximum"},
                                    {"colorLimits/colorGreenMinimum", "colorLimits/colorGreenMaximum"},
                                    {"colorLimits/colorBlueMinimum", "colorLimits/colorBlueMaximum"}};
    // For each channel, a colorLimits maximum of 0 (absent or unset) falls back to that channel's
    // declared range. For example, colorRed declared Integer 0..255 with no colorLimits gives
    // 0..255. A channel missing from the prototype stays 0..0.
    for (int i = 0; i < 3; ++i) {
        header.colorMinimum[i] = numberAt(scan, limitNames[i][0], 0);
        header.colorMaximum[i] = numberAt(scan, limitNames[i][1], 0);
        if (header.colorMaximum[i] == 0)
            if (const e57::Node* field = prototype->child(colors[i]))
                std::tie(header.colorMinimum[i], header.colorMaximum[i]) = declaredRange(*field);
    }
    return true;
}

// Block buffers, allocated once per read.
struct Blocks {
    // Holds cartesian X, Y, Z or spherical range, azimuth, elevation, depending on which triplet
    // readScan binds.
    std::vector<double> coordinate[3];
    std::vector<std::int8_t> invalidState;
    std::vector<double> intensity;
    std::vector<std::uint16_t> color[3];
    std::vector<std::int8_t> colorInvalid;
    std::vector<std::int8_t> intensityInvalid;
    std::vector<double> timeStamp;
    std::vector<std::int8_t> timeStampInvalid;
    std::vector<std::int8_t> returnIndex;

    // Every buffer is sized, even for fields a scan lacks, so that one Blocks can serve all the
    // scans in readScans, whatever their prototypes.
    Blocks() {
        for (auto& c : coordinate)
            c.resize(kBlockCapacity);
        for (auto& c : color)
            c.resize(kBlockCapacity);
        invalidState.resize(kBlockCapacity);
        intensity.resize(kBlockCapacity);
        colorInvalid.resize(kBlockCapacity);
        intensityInvalid.resize(kBlockCapacity);
        timeStamp.resize(kBlockCapacity);
        timeStampInvalid.resize(kBlockCapacity);
        returnIndex.resize(kBlockCapacity);
    }
};

// (value - lo) / (hi - lo) held to 0..1; a fraction that is not a number (infinite limits) is 0,
// so that no NaN ever reaches an integer conversion.
double fraction(double value, double lo, double hi) {
    // For example, value 300 with limits 0..255 gives 1.18, held to 1. Value -5 gives a negative
    // fraction, which becomes 0. NaN fails f >= 0 and also becomes 0. Callers test lo < hi first,
    // so the divisor is never zero here.
    const double f = (value - lo) / (hi - lo);
    return f >= 0 ? std::min(f, 1.0) : 0.0;
}

// Without a usable range (lo >= hi, including the 0..0 default) the raw value is clamped to
// 0..255. Otherwise it is scaled: 32768 in 0..65535 gives round(127.502), which is 128.
std::uint8_t colorByte(double value, double lo, double hi) {
    if (!(lo < hi))
        return static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
    return static_cast<std::uint8_t>(std::round(fraction(value, lo, hi) * 255));
}

// With hi > lo the value is scaled, so 0.5 in limits 0..1 gives round(32767.5), which is 32768.
// Otherwise it is clamped and rounded, so -3 gives 0. readScan passes only finite values.
std::uint16_t intensityValue(double value, double lo, double hi) {
    if (hi > lo)
        return static_cast<std::uint16_t>(std::round(fraction(value, lo, hi) * 65535));
    return static_cast<std::uint16_t>(std::round(std::clamp(value, 0.0, 65535.0)));
}

// Where a scan's points go in the file's common coordinate system: x' = r x + t.
struct ScanPose {
    // Row-major: row i gives output axis i as a dot product with the local point.
    double r[3][3];
    double t[3];
};

// The scan's pose, after the checks a scan must pass before its points are read.
ScanPose checkedPose(const ScanHeader& scan) {
    const bool cartesian = scan.cartesian[0] && scan.cartesian[1] && scan.cartesian[2];
    if (!cartesian && !(scan.spherical[0] && scan.spherical[1] && scan.spherical[2]))
        throw std::runtime_error("E57 scan has no complete coordinate triplet");
    const double* q = scan.rotation;
    if (!std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2]) || !std::isfinite(q[3]))
        throw std::runtime_error("Invalid E57 scan rotation");
    const double length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (!(std::fabs(length - 1) <= 1e-6))
        throw std::runtime_error("Invalid E57 scan rotation");
    const double w = q[0] / length;
    const double x = q[1] / length;
    const double y = q[2] / length;
    const double z = q[3] / length;
    const double* t = scan.translation;
    if (!std::isfinite(t[0]) || !std::isfinite(t[1]) || !std::isfinite(t[2]))
        throw std::runtime_error("Invalid E57 scan translation");
    // Standard unit-quaternion-to-matrix form. For example, w = z = 0.7071068 with x = y = 0 gives
    // rows (0,-1,0), (1,0,0), (0,0,1): a quarter turn about z that takes local (1,0,0) to (0,1,0).
    return {{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
             {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
             {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}},
            {t[0], t[1], t[2]}};
}

// The pose is checked before any record is read. One buffer is bound for each field the prototype
// has, and then blocks are read until read() returns 0. Each kept record is converted, moved by
// the pose and passed to the sink. Throws on a bad pose or on a non-finite moved coordinate.
void readScan(e57::Reader& reader, const ScanHeader& scan, Blocks& blocks, const PointSink& sink, Progress& progress) {
    const ScanPose pose = checkedPose(scan);
    // This is the same test checkedPose makes, so cartesian fields win whenever all three exist,
    // even if a spherical triplet is also present.
    const bool cartesian = scan.cartesian[0] && scan.cartesian[1] && scan.cartesian[2];
    const auto& r = pose.r;
    const double* t = pose.t;

    std::vector<e57::Buffer> buffers;
    const char* names[2][3] = {{"cartesianX", "cartesianY", "cartesianZ"},
                               {"sphericalRange", "sphericalAzimuth", "sphericalElevation"}};
    // The spans view the caller's Blocks vectors, which the reader fills in place. blocks must
    // therefore outlive the reader created below, and no vector in it may be resized.
    for (int i = 0; i < 3; ++i)
        buffers.push_back({names[cartesian ? 0 : 1][i], std::span<double>(blocks.coordinate[i])});
    // Only the invalid-state field of the chosen coordinate system is bound.
    const bool invalidState = cartesian ? scan.cartesianInvalid : scan.sphericalInvalid;
    if (invalidState)
        buffers.push_back({cartesian ? "cartesianInvalidState" : "sphericalInvalidState",
                           std::span<std::int8_t>(blocks.invalidState)});
    if (scan.intensity)
        buffers.push_back({"intensity", std::span<double>(blocks.intensity)});
    // Colour is used only when all three channels exist; a scan with colorRed alone gets no
    // colour.
    const bool color = scan.color[0] && scan.color[1] && scan.color[2];
    if (color) {
        buffers.push_back({"colorRed", std::span<std::uint16_t>(blocks.color[0])});
        buffers.push_back({"colorGreen", std::span<std::uint16_t>(blocks.color[1])});
        buffers.push_back({"colorBlue", std::span<std::uint16_t>(blocks.color[2])});
    }
    if (scan.colorInvalid)
        buffers.push_back({"isColorInvalid", std::span<std::int8_t>(blocks.colorInvalid)});
    if (scan.intensityInvalid)
        buffers.push_back({"isIntensityInvalid", std::span<std::int8_t>(blocks.intensityInvalid)});
    if (scan.timeStamp)
        buffers.push_back({"timeStamp", std::span<double>(blocks.timeStamp)});
    if (scan.timeStampInvalid)
        buffers.push_back({"isTimeStampInvalid", std::span<std::int8_t>(blocks.timeStampInvalid)});
    if (scan.returnIndex)
        buffers.push_back({"returnIndex", std::span<std::int8_t>(blocks.returnIndex)});
    e57::CompressedVectorReader points = reader.read(*scan.points, std::move(buffers));

    const double* c1 = blocks.coordinate[0].data();
    const double* c2 = blocks.coordinate[1].data();
    const double* c3 = blocks.coordinate[2].data();
    Point point;
    // k is the number of records filled in this block; the loop ends at the first read() that
    // returns 0.
    for (std::size_t k; (k = points.read()) > 0;) {
        // Cancellation is tested once per block, so up to kBlockCapacity records can follow a
        // request.
        progress.throwIfCancelled();
        // done grows by whole blocks, including records skipped below, so it ends equal to the
        // scan's recordCount added to total.
        progress.done.fetch_add(k);
        for (std::size_t j = 0; j < k; ++j) {
            // A nonzero invalid state drops the record entirely, and the sink is not called for
            // it.
            if (invalidState && blocks.invalidState[j] != 0)
                continue;
            double lx = c1[j];
            double ly = c2[j];
            double lz = c3[j];
            // Elevation is measured from the xy-plane, and azimuth from x toward y. Range 2,
            // azimuth pi/2, elevation 0 gives roughly (0, 2, 0).
            if (!cartesian) {
                const double range = c1[j];
                const double azimuth = c2[j];
                const double elevation = c3[j];
                lx = range * std::cos(elevation) * std::cos(azimuth);
                ly = range * std::cos(elevation) * std::sin(azimuth);
                lz = range * std::sin(elevation);
            }
            // The reset keeps colour, intensity, time and return number of the previous record
            // from leaking into records that lack them.
            point = Point{};
            point.x = r[0][0] * lx + r[0][1] * ly + r[0][2] * lz + t[0];
            point.y = r[1][0] * lx + r[1][1] * ly + r[1][2] * lz + t[1];
            point.z = r[2][0] * lx + r[2][1] * ly + r[2][2] * lz + t[2];
            // A single non-finite coordinate ends the whole read rather than skipping the record.
            if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.z))
                throw std::runtime_error("Non-finite E57 coordinate");
            if (color && !(scan.colorInvalid && blocks.colorInvalid[j] != 0)) {
                const std::uint32_t red = colorByte(blocks.color[0][j], scan.colorMinimum[0], scan.colorMaximum[0]);
                const std::uint32_t green = colorByte(blocks.color[1][j], scan.colorMinimum[1], scan.colorMaximum[1]);
                const std::uint32_t blue = colorByte(blocks.color[2][j], scan.colorMinimum[2], scan.colorMaximum[2]);
                // Red goes in the low byte and alpha 0xFF in the top byte: (255, 128, 0) packs to
                // 0xFF0080FF.
                point.color = red | green << 8 | blue << 16 | 0xFF000000u;
            }
            if (scan.intensity && !(scan.intensityInvalid && blocks.intensityInvalid[j] != 0) &&
                std::isfinite(blocks.intensity[j]))
                point.intensity = intensityValue(blocks.intensity[j], scan.intensityMinimum, scan.intensityMaximum);
            // An invalid timestamp leaves time at the Point default rather than acquisitionStart.
            if (scan.timeStamp && !(scan.timeStampInvalid && blocks.timeStampInvalid[j] != 0))
                point.time = scan.acquisitionStart + blocks.timeStamp[j];
            // returnIndex counts from 0 and returnNumber from 1, so index 0 gives 1; a negative
            // index leaves the default.
            if (scan.returnIndex && blocks.returnIndex[j] >= 0)
                point.returnNumber = static_cast<std::uint8_t>(blocks.returnIndex[j] + 1);
            sink(point);
        }
    }
}

// The path's UTF-8 bytes are copied unchanged into the std::string that the reader receives.
e57::Reader openE57(const std::filesystem::path& source) {
    // Opened here, once, as a regular file: a FIFO put in its place would block an open by name.
    const std::u8string path = source.u8string();
    return e57::Reader(std::make_unique<platform::InputFile>(openSource(source)), std::string(path.begin(), path.end()));
}

// Throws when data3D is missing or has no children. The returned node belongs to the reader's tree
// and is valid only while the reader is open.
const e57::Node& scansOf(const e57::Reader& reader) {
    const e57::Node* data3D = reader.root().child("data3D");
    if (!data3D || data3D->children.empty())
        throw std::runtime_error("E57 contains no 3D scans (image-only files cannot be imported as points)");
    return *data3D;
}

// Every scan header of the file, checked before any point is read; each scan's count is added to
// total as its header passes.
std::vector<ScanHeader> scanHeaders(const e57::Node& data3D, Progress& progress) {
    // The vector is sized first and each slot filled in order. Any scan whose header fails throws
    // before a single point is read.
    std::vector<ScanHeader> headers(data3D.children.size());
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (!readScanHeader(*data3D.children[i], headers[i]))
            throw std::runtime_error("Cannot read E57 scan header");
        progress.total.fetch_add(headers[i].count);
    }
    return headers;
}

// Headers are read twice: first all at once to validate them and add up total, then one at a time
// into a reused header just before that scan's points are read.
void readScans(const std::filesystem::path& source, const PointSink& sink, Progress& progress) {
    e57::Reader reader = openE57(source);
    // The reset must come before scanHeaders adds each scan's count to total.
    progress.total.exchange(0);
    progress.done.exchange(0);
    const e57::Node& data3D = scansOf(reader);
    const std::size_t scans = scanHeaders(data3D, progress).size();
    ScanHeader header;
    Blocks blocks;
    for (std::size_t i = 0; i < scans; ++i) {
        progress.throwIfCancelled();
        if (!readScanHeader(*data3D.children[i], header))
            throw std::runtime_error("Cannot read E57 scan metadata");
        // Empty scans are skipped before readScan, so their pose and coordinate fields are never
        // checked here.
        if (header.count == 0)
            continue;
        readScan(reader, header, blocks, sink, progress);
    }
}

// scan is a zero-based index into data3D's children. All headers are validated, but against a
// throwaway Progress, so the caller's total counts only the chosen scan.
void readOneScan(const std::filesystem::path& source, std::size_t scan, const PointSink& sink, Progress& progress) {
    e57::Reader reader = openE57(source);
    Progress headerProgress;
    const std::vector<ScanHeader> headers = scanHeaders(scansOf(reader), headerProgress);
    if (scan >= headers.size())
        throwNoSuchLayer(scan);
    progress.total.exchange(headers[scan].count);
    progress.done.exchange(0);
    progress.throwIfCancelled();
    if (headers[scan].count == 0)
        return;
    Blocks blocks;
    readScan(reader, headers[scan], blocks, sink, progress);
}

// The box a scan's header declares for its points (its cartesianBounds, in the scan's own frame)
// carried by the pose into the file's frame: the box around the eight moved corners. None when a
// bound is missing, is no number or is not finite.
std::optional<std::array<double, 6>> declaredBoxOf(const e57::Node& scan, const ScanPose& pose) {
    const char* names[3][2] = {{"xMinimum", "xMaximum"}, {"yMinimum", "yMaximum"}, {"zMinimum", "zMaximum"}};
    double bounds[3][2];
    for (int axis = 0; axis < 3; ++axis)
        for (int end = 0; end < 2; ++end) {
            // A bound that is missing, of a non-numeric type or not finite drops the whole box,
            // not just that axis.
            const e57::Node* bound = scan.find(std::string("cartesianBounds/") + names[axis][end]);
            if (!bound || (bound->type != e57::NodeType::Float && bound->type != e57::NodeType::Integer &&
                           bound->type != e57::NodeType::ScaledInteger) ||
                !std::isfinite(bound->number()))
                return std::nullopt;
            bounds[axis][end] = bound->number();
        }
    // Starting at +inf and -inf lets the first moved corner set every side.
    std::array<double, 6> box{};
    for (int axis = 0; axis < 3; ++axis) {
        box[axis] = std::numeric_limits<double>::infinity();
        box[axis + 3] = -std::numeric_limits<double>::infinity();
    }
    for (int corner = 0; corner < 8; ++corner) {
        // Bit 0 of corner picks the x end, bit 1 the y end and bit 2 the z end; corner 5 (binary
        // 101) is (xMaximum, yMinimum, zMaximum).
        const double local[3] = {bounds[0][corner & 1], bounds[1][(corner >> 1) & 1], bounds[2][(corner >> 2) & 1]};
        for (int axis = 0; axis < 3; ++axis) {
            // Under a quarter turn about z, a local box with x in 0..1 and y in 0..2 becomes x in
            // -2..0 and y in 0..1.
            const double moved = pose.r[axis][0] * local[0] + pose.r[axis][1] * local[1] +
                                 pose.r[axis][2] * local[2] + pose.t[axis];
            box[axis] = std::min(box[axis], moved);
            box[axis + 3] = std::max(box[axis + 3], moved);
        }
    }
    return box;
}

// Gives one layer per data3D child, in order, so layer i is the scan that readOneScan reads for
// index i.
std::vector<PointSourceLayer> describeScans(const std::filesystem::path& source) {
    const e57::Reader reader = openE57(source);
    const e57::Node& data3D = scansOf(reader);
    Progress headerProgress;
    const std::vector<ScanHeader> headers = scanHeaders(data3D, headerProgress);
    std::vector<PointSourceLayer> layers;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const ScanHeader& header = headers[i];
        // A scan whose pose or coordinates readPointSource would refuse makes the file unreadable
        // as a whole; a scan without records is skipped there before those checks.
        PointSourceLayer layer;
        if (header.count != 0)
            layer.declaredBox = declaredBoxOf(*data3D.children[i], checkedPose(header));
        const e57::Node* name = data3D.children[i]->child("name");
        // Unnamed scans are numbered from 1, so child 0 becomes "Scan 1".
        if (name && name->type == e57::NodeType::String && !name->text.empty())
            layer.name = name->text;
        else
            layer.name = "Scan " + std::to_string(i + 1);
        layer.pointCount = header.count;
        layer.hasColor = header.color[0] && header.color[1] && header.color[2];
        layer.hasIntensity = header.intensity;
        layer.metresBy = "E57";
        layers.push_back(std::move(layer));
    }
    return layers;
}

// Runs the read, giving a failure of the E57 library the "E57: <code> | <context>" form.
template <typename Read>
auto withE57Messages(Read read) -> decltype(read()) {
    // Only e57::Error is rewritten; every other exception passes through unchanged. The decltype
    // return lets the same wrapper serve reads that return nothing and reads that return layers.
    try {
        return read();
    } catch (const e57::Error& e) {
        throw std::runtime_error("E57: " + e.code() + " | " + e.context());
    }
}

} // namespace

void readE57Points(const std::filesystem::path& source, const PointSink& sink, Progress& progress) {
    withE57Messages([&] { readScans(source, sink, progress); });
}

void readE57Scan(const std::filesystem::path& source, std::size_t scan, const PointSink& sink, Progress& progress) {
    withE57Messages([&] { readOneScan(source, scan, sink, progress); });
}

std::vector<PointSourceLayer> describeE57Scans(const std::filesystem::path& source) {
    return withE57Messages([&] { return describeScans(source); });
}

} // namespace quelmar::detail
