// The Point Cloud Importer of the simulated host: every scan of an E57 file becomes one GSPC v2
// file below the target folder, all relative to one anchor, the centre of the bounding box of
// every scan together, in the file's own units (the add-on hands it files in metres).
#include "project.h"

#include <e57/e57.h>
#include "platform/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>

namespace archicad_sim {

namespace {

namespace fs = std::filesystem;

// Points are read in blocks of this many records. One vector per field is sized to it and refilled
// by each read.
constexpr std::size_t kBlock = 4096;

// Colour given to every point of a scan that lacks any of the three colour fields.
struct Rgb {
    std::uint8_t red = 131;
    std::uint8_t green = 185;
    std::uint8_t blue = 214;
};

// Rigid transform of a scan. (w, x, y, z) is the rotation quaternion and translation is added
// afterwards. The default is the identity.
struct Pose {
    double w = 1, x = 0, y = 0, z = 0;
    std::array<double, 3> translation{};

    // Uses the expanded form of the rotation: t = 2 (q × v), then v' = v + w t + q × t. This costs
    // a few cross products instead of two quaternion products.
    std::array<double, 3> apply(double px, double py, double pz) const {
        // v' = q v q* for a unit quaternion, then the translation.
        const double tx = 2 * (y * pz - z * py);
        const double ty = 2 * (z * px - x * pz);
        const double tz = 2 * (x * py - y * px);
        // Each component adds the point, w times t, the cross product of the vector part with t,
        // and the translation. For example, the identity pose (w 1, others 0) makes t zero and
        // returns the point plus the translation.
        return {px + w * tx + (y * tz - z * ty) + translation[0], py + w * ty + (z * tx - x * tz) + translation[1],
                pz + w * tz + (x * ty - y * tx) + translation[2]};
    }
};

// Reads a number at a slash-separated path below the scan. Returns fallback when no node exists
// there.
double numberAt(const e57::Node& scan, std::string_view path, double fallback) {
    const e57::Node* node = scan.find(path);
    return node != nullptr ? node->number() : fallback;
}

// Each component missing from the scan keeps its identity value, so a scan without a pose stays in
// place.
Pose poseOf(const e57::Node& scan) {
    Pose pose;
    pose.w = numberAt(scan, "pose/rotation/w", 1);
    pose.x = numberAt(scan, "pose/rotation/x", 0);
    pose.y = numberAt(scan, "pose/rotation/y", 0);
    pose.z = numberAt(scan, "pose/rotation/z", 0);
    pose.translation = {numberAt(scan, "pose/translation/x", 0), numberAt(scan, "pose/translation/y", 0),
                        numberAt(scan, "pose/translation/z", 0)};
    return pose;
}

// The range a colour channel's values span: the scan's colour limits, else the field's own.
std::pair<double, double> colourRange(const e57::Node& scan, const e57::Node& field, const char* limit) {
    // The scan-level limits are looked up as colorLimits/<field>Minimum and
    // colorLimits/<field>Maximum, falling back to the field's own minimum and maximum.
    const std::string name = std::string("colorLimits/") + limit;
    const double low = numberAt(scan, name + "Minimum", static_cast<double>(field.minimum));
    const double high = numberAt(scan, name + "Maximum", static_cast<double>(field.maximum));
    return {low, high};
}

// Maps a value linearly onto 0 to 255. For example, 32768 in the range 0 to 65535 scales to about
// 127.5 and rounds to 128.
std::uint8_t colourByte(double value, std::pair<double, double> range) {
    // An empty or inverted range, or one with a NaN bound, yields 0 instead of dividing by zero or
    // a negative span.
    if (!(range.second > range.first))
        return 0;
    const double scaled = (value - range.first) / (range.second - range.first) * 255.0;
    // Values outside the range are clamped, so a sample beyond the limits becomes 0 or 255.
    return static_cast<std::uint8_t>(std::clamp(std::lround(scaled), 0L, 255L));
}

// Calls back with each valid point of the scan in file coordinates (pose applied) and colour.
void visitScan(e57::Reader& reader, const e57::Node& scan,
               const std::function<void(const std::array<double, 3>&, const Rgb&)>& visit) {
    const e57::Node* points = scan.child("points");
    // A scan without a compressed vector of points, or with no prototype, gives no points and no
    // callbacks.
    if (points == nullptr || points->type != e57::NodeType::CompressedVector || points->children.empty())
        return;
    const e57::Node& prototype = *points->children[0];
    // All three Cartesian fields are required, so scans in other coordinate forms are skipped
    // entirely.
    if (prototype.child("cartesianX") == nullptr || prototype.child("cartesianY") == nullptr ||
        prototype.child("cartesianZ") == nullptr)
        return;
    std::vector<double> x(kBlock), y(kBlock), z(kBlock), red(kBlock), green(kBlock), blue(kBlock), invalid(kBlock);
    std::vector<e57::Buffer> buffers = {{"cartesianX", std::span(x)}, {"cartesianY", std::span(y)},
                                        {"cartesianZ", std::span(z)}};
    const bool coloured = prototype.child("colorRed") != nullptr && prototype.child("colorGreen") != nullptr &&
                          prototype.child("colorBlue") != nullptr;
    if (coloured) {
        buffers.push_back({"colorRed", std::span(red)});
        buffers.push_back({"colorGreen", std::span(green)});
        buffers.push_back({"colorBlue", std::span(blue)});
    }
    // Without an invalid-state field, every record is treated as valid.
    const bool hasState = prototype.child("cartesianInvalidState") != nullptr;
    if (hasState)
        buffers.push_back({"cartesianInvalidState", std::span(invalid)});
    std::array<std::pair<double, double>, 3> ranges{};
    if (coloured) {
        ranges = {colourRange(scan, *prototype.child("colorRed"), "colorRed"),
                  colourRange(scan, *prototype.child("colorGreen"), "colorGreen"),
                  colourRange(scan, *prototype.child("colorBlue"), "colorBlue")};
    }
    const Pose pose = poseOf(scan);
    // The buffers are moved into the reader. Each read() refills x, y, z and the others from index
    // 0 and returns how many records it filled, with 0 meaning the end.
    e57::CompressedVectorReader records = reader.read(*points, std::move(buffers));
    for (std::size_t count = records.read(); count > 0; count = records.read())
        for (std::size_t i = 0; i < count; ++i) {
            // A nonzero invalid state marks a record without a usable position, so it is dropped
            // before colour or pose are applied.
            if (hasState && invalid[i] != 0)
                continue;
            Rgb colour;
            if (coloured)
                colour = {colourByte(red[i], ranges[0]), colourByte(green[i], ranges[1]), colourByte(blue[i], ranges[2])};
            visit(pose.apply(x[i], y[i], z[i]), colour);
        }
}

// Collects the children of data3D in file order. That order gives the scan numbers in the output
// names.
std::vector<const e57::Node*> scansOf(const e57::Reader& reader) {
    std::vector<const e57::Node*> scans;
    if (const e57::Node* data3D = reader.root().child("data3D"))
        for (const auto& scan : data3D->children)
            scans.push_back(scan.get());
    return scans;
}

// One GSPC v2 file being written; its bounds go into the header at the end.
class NativeCloudFile {
public:
    // The header is 8 bytes of magic and version, then 24 zero bytes reserved for six float
    // bounds. finish() fills those in once every point is known.
    explicit NativeCloudFile(const fs::path& path) : out_(path, std::ios::binary | std::ios::trunc) {
        const char header[8] = {'G', 'S', 'P', 'C', 2, 0, 0, 0};
        out_.write(header, sizeof header);
        const std::array<char, 24> zeros{};
        out_.write(zeros.data(), zeros.size());
    }

    // Each record is 15 bytes: x, y and z as 4-byte floats relative to the anchor, then red, green
    // and blue bytes.
    void add(const std::array<double, 3>& point, const std::array<double, 3>& anchor, const Rgb& colour) {
        char record[15];
        for (int axis = 0; axis < 3; ++axis) {
            // The anchor is subtracted in double before narrowing to float. This keeps the
            // coordinates small, so they retain precision.
            const float value = static_cast<float>(point[static_cast<std::size_t>(axis)] - anchor[static_cast<std::size_t>(axis)]);
            low_[static_cast<std::size_t>(axis)] = std::min(low_[static_cast<std::size_t>(axis)], value);
            high_[static_cast<std::size_t>(axis)] = std::max(high_[static_cast<std::size_t>(axis)], value);
            std::memcpy(record + 4 * axis, &value, 4);
        }
        record[12] = static_cast<char>(colour.red);
        record[13] = static_cast<char>(colour.green);
        record[14] = static_cast<char>(colour.blue);
        out_.write(record, sizeof record);
    }

    // Overwrites the reserved header bytes at offset 8 with min and max pairs per axis. Returns
    // false if any write on the stream failed.
    bool finish() {
        const float bounds[6] = {low_[0], high_[0], low_[1], high_[1], low_[2], high_[2]};
        out_.seekp(8);
        out_.write(reinterpret_cast<const char*>(bounds), sizeof bounds);
        out_.flush();
        return static_cast<bool>(out_);
    }

private:
    std::ofstream out_;
    // Start at the extreme float values so the first added point sets both bounds.
    std::array<float, 3> low_{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                              std::numeric_limits<float>::max()};
    std::array<float, 3> high_{std::numeric_limits<float>::lowest(), std::numeric_limits<float>::lowest(),
                               std::numeric_limits<float>::lowest()};
};

} // namespace

// Reads the file twice: once to find each scan's point count and the overall bounds, and once to
// write the files. Both passes visit the same points in the same order. On success, anchor
// receives three doubles.
SvxError importPointCloud(const std::string& source, const std::string& targetFolder, double* anchor) {
    try {
        e57::Reader reader(platform::pathFromUtf8(source));
        const std::vector<const e57::Node*> scans = scansOf(reader);
        std::array<double, 3> low{HUGE_VAL, HUGE_VAL, HUGE_VAL};
        std::array<double, 3> high{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
        std::vector<std::uint64_t> counts;
        for (const e57::Node* scan : scans) {
            std::uint64_t count = 0;
            // The colour is ignored here, since this pass only needs bounds and counts.
            visitScan(reader, *scan, [&](const std::array<double, 3>& point, const Rgb&) {
                for (std::size_t axis = 0; axis < 3; ++axis) {
                    low[axis] = std::min(low[axis], point[axis]);
                    high[axis] = std::max(high[axis], point[axis]);
                }
                ++count;
            });
            // counts lines up with scans by index, so the second pass can skip empty scans.
            counts.push_back(count);
        }
        // A file without points converts to nothing, and the result stays untouched.
        if (std::all_of(counts.begin(), counts.end(), [](std::uint64_t count) { return count == 0; }))
            return 0;
        // The midpoint per axis, so a range from 2 to 10 gives 6. This point is the anchor for
        // every scan.
        const std::array<double, 3> centre{low[0] + (high[0] - low[0]) * 0.5, low[1] + (high[1] - low[1]) * 0.5,
                                           low[2] + (high[2] - low[2]) * 0.5};
        // Output goes to "<source stem> converted" inside the target folder, which is created if
        // missing.
        const fs::path folder = platform::pathFromUtf8(targetFolder) / platform::pathFromUtf8(
                                    platform::utf8FromPath(platform::pathFromUtf8(source).stem()) + " converted");
        fs::create_directories(folder);
        for (std::size_t i = 0; i < scans.size(); ++i) {
            if (counts[i] == 0)
                continue;
            // Files are numbered by the scan's 1-based position in data3D. Because empty scans are
            // skipped, the numbers can have gaps.
            NativeCloudFile file(folder / platform::pathFromUtf8("scan-" + std::to_string(i + 1) + ".gspc"));
            visitScan(reader, *scans[i], [&](const std::array<double, 3>& point, const Rgb& colour) {
                file.add(point, centre, colour);
            });
            // A write failure stops at once. Files already written stay on disk and anchor is not
            // set.
            if (!file.finish())
                return kImportFailed;
        }
        // anchor is only written after every file has finished successfully.
        std::copy(centre.begin(), centre.end(), anchor);
        return 0;
    } catch (const std::exception&) {
        // Any exception from reading, creating folders or paths is reported as the same import
        // failure.
        return kImportFailed;
    }
}

} // namespace archicad_sim
