/*
 * Turns an export request into a native point file. It reads the colour settings from the JSON key
 * and checks them, refuses clouds whose count or bounds are out of range, and then streams the
 * cloud's points into a NativeCloudWriter whose records are offsets from the centre of the cloud's
 * box. With options.maxPoints set, the points are first thinned to that budget through a pass that
 * reruns the whole visit each time it is called; the kept points are written afterwards. Both
 * paths check that the number of points seen equals cloud.count, and both return a JSON summary of
 * the anchor, the byte size and the count.
 */
#include "driver/detail/driver.h"
#include "driver/detail/native_writer.h"

#include "input_limits/input_limits.h"
#include "thinning/thinning.h"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace quelmar {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// at() throws when fewer than three entries exist, and get<double> throws on a value that is not a
// number.
std::array<double, 3> readPoint3(const json& value) {
    return {value.at(0).get<double>(), value.at(1).get<double>(), value.at(2).get<double>()};
}

// Any NaN or infinity fails. A flat axis passes, for example minx = maxx = 2.
bool isValidBox(double minx, double miny, double minz, double maxx, double maxy, double maxz) {
    for (const double v : {minx, miny, minz, maxx, maxy, maxz})
        if (!std::isfinite(v))
            return false;
    return maxx >= minx && maxy >= miny && maxz >= minz;
}

} // namespace

PointExportAppearance fillExportAppearance(const json& exportKey) {
    PointExportAppearance appearance;
    appearance.enabled = true;
    // A mode no 32-bit integer holds becomes -1, which validation refuses.
    appearance.colorMode = readInt32(exportKey.at("color")).value_or(-1);
    appearance.brightness = readFloat(exportKey.at("brightness"));
    appearance.contrast = readFloat(exportKey.at("contrast"));
    appearance.gamma = readFloat(exportKey.at("gamma"));
    appearance.invert = exportKey.at("invert").get<bool>();
    const json& uniform = exportKey.at("uniform");
    if (!uniform.is_array())
        throw json::type_error::create(302, std::string("type must be array, but is ") + uniform.type_name(), &uniform);
    // Only as many entries as appearance.uniform holds are read: extra entries are ignored, and
    // too few make at() throw.
    for (std::size_t i = 0; i < appearance.uniform.size(); ++i)
        appearance.uniform[i] = readFloat(uniform.at(i));
    const json& bounds = exportKey.at("bounds");
    // A null bounds leaves referenceBox empty, so validation skips the box check.
    if (!bounds.is_null()) {
        const std::array<double, 3> min = readPoint3(bounds.at("min"));
        const std::array<double, 3> max = readPoint3(bounds.at("max"));
        appearance.referenceBox = Box{min[0], min[1], min[2], max[0], max[1], max[2]};
    }
    return appearance;
}

void validateExportAppearance(const PointExportAppearance& appearance) {
    if (!appearance.enabled)
        return;
    // Zero brightness or contrast is accepted, but gamma must be strictly above zero.
    const auto finiteAtLeast0 = [](float v) { return std::isfinite(v) && v >= 0; };
    const std::optional<Box>& box = appearance.referenceBox;
    // Casting to unsigned turns -1 and every other negative mode into a huge value, so this one
    // comparison limits the mode to 0 through 9.
    if (static_cast<std::uint32_t>(appearance.colorMode) > 9 || !finiteAtLeast0(appearance.brightness) ||
        !finiteAtLeast0(appearance.contrast) || !std::isfinite(appearance.gamma) || !(appearance.gamma > 0) ||
        (box && !isValidBox(box->minx, box->miny, box->minz, box->maxx, box->maxy, box->maxz)))
        throw std::runtime_error("Invalid export color settings");
    for (const float component : appearance.uniform)
        if (!std::isfinite(component) || component < 0 || component > 1)
            throw std::runtime_error("Invalid export color");
}

namespace {

// Collects up to 65536 points per writeBatch call. The last call writes the remainder, which may
// be empty.
void writeKeptPoints(NativeCloudWriter& writer, const KeptPoints& points) {
    constexpr std::size_t kBatchPoints = 65536;
    std::vector<Point> batch;
    batch.reserve(kBatchPoints);
    points.visit([&](const Point& point) {
        batch.push_back(point);
        if (batch.size() == kBatchPoints) {
            writer.writeBatch(batch);
            batch.clear();
        }
    });
    writer.writeBatch(batch);
}

} // namespace

json nativeCloud(const Project& project, const Cloud& cloud, const json& exportKey, double metresPerUnit,
                 const fs::path& file, const NativeCloudOptions& options) {
    const PointExportAppearance appearance = fillExportAppearance(exportKey);
    validateExportAppearance(appearance);
    // Exactly 1 to kMaxNativePoints points with a finite box are accepted.
    if (cloud.count < 1 || cloud.count > kMaxNativePoints ||
        !isValidBox(cloud.minx, cloud.miny, cloud.minz, cloud.maxx, cloud.maxy, cloud.maxz))
        throw std::runtime_error("Native cloud size is unsupported; use --format e57");

    // Box midpoint per axis, for example minx 10 and maxx 30 give 20.
    const std::array<double, 3> centre = {cloud.minx + (cloud.maxx - cloud.minx) * 0.5,
                                          cloud.miny + (cloud.maxy - cloud.miny) * 0.5,
                                          cloud.minz + (cloud.maxz - cloud.minz) * 0.5};
    // The anchor is the centre in metres: a centre of 20 with metresPerUnit 0.001 gives 0.02.
    const json anchor = {centre[0] * metresPerUnit, centre[1] * metresPerUnit, centre[2] * metresPerUnit};

    // Each call reads the whole cloud again with a fresh Progress. It calls onPass first and then
    // onPoints with the size of each batch before handing the batch on.
    const auto visit = [&](const std::function<void(std::span<const Point>)>& consumer) {
        if (options.onPass)
            options.onPass();
        Progress progress;
        visitCloudExportPoints(project, cloud, appearance, progress, [&](std::span<const Point> batch) {
            if (options.onPoints)
                options.onPoints(batch.size());
            consumer(batch);
        });
    };

    if (options.maxPoints) {
        const PointPass pass = [&visit](const PointSink& sink) {
            visit([&sink](std::span<const Point> batch) {
                for (const Point& point : batch)
                    sink(point);
            });
        };
        ThinningResult thinned = thinToBudget(pass, *options.maxPoints, metresPerUnit);
        // The thinning pass must have seen exactly cloud.count points. Otherwise the source
        // changed while it was being read.
        if (thinned.inputCount != cloud.count)
            throw std::runtime_error("Source cloud point count changed");
        // The writer is sized to the kept count, not the source count.
        NativeCloudWriter writer(file, thinned.keptCount, centre, metresPerUnit);
        writeKeptPoints(writer, thinned.points);
        writer.finish();
        return {{"anchor_m", anchor},
                {"bytes", kNativeHeaderBytes + kNativeRecordBytes * writer.count()},
                {"count", writer.count()},
                {"source_count", thinned.inputCount},
                {"spacing_m", thinned.spacingMetres}};
    }

    NativeCloudWriter writer(file, cloud.count, centre, metresPerUnit);
    visit([&writer](std::span<const Point> batch) { writer.writeBatch(batch); });
    // Sends any still-buffered records to the file before the count check.
    writer.flush();
    // The writer already refuses more points than expected, so this check catches a cloud that
    // delivered too few.
    if (writer.count() != cloud.count)
        throw std::runtime_error("Source cloud point count changed");
    writer.finish();
    // The byte size follows from the count: header plus one fixed-size record per point.
    return {{"anchor_m", anchor}, {"bytes", kNativeHeaderBytes + kNativeRecordBytes * writer.count()}, {"count", writer.count()}};
}

} // namespace quelmar
