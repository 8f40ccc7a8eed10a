#include "driver/detail/driver.h"

#include "input_limits/input_limits.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <vector>

namespace quelmar {

namespace fs = std::filesystem;
using nlohmann::json;

static_assert(std::endian::native == std::endian::little, "GSPC v2 records are written as in memory");

namespace {

constexpr std::size_t kHeaderBytes = 32;
constexpr std::size_t kRecordBytes = 15;
constexpr std::uint64_t kMaxNativePoints = 4294967295u;
constexpr std::size_t kBlockBytes = 4 << 20;
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr std::size_t kMaxBatchBytes = std::size_t{65536} * kRecordBytes; // a visit's largest batch

std::array<double, 3> readPoint3(const json& value) {
    return {value.at(0).get<double>(), value.at(1).get<double>(), value.at(2).get<double>()};
}

bool isValidBox(double minx, double miny, double minz, double maxx, double maxy, double maxz) {
    for (const double v : {minx, miny, minz, maxx, maxy, maxz})
        if (!std::isfinite(v))
            return false;
    return maxx >= minx && maxy >= miny && maxz >= minz;
}

// Writes GSPC v2 records relative to the anchor. Records gather in one reused buffer and go to
// the file in large sequential blocks, so the file system sees a few big writes instead of one
// per chunk of the project.
class NativeCloudWriter {
public:
    NativeCloudWriter(const fs::path& file, std::uint64_t expected, const std::array<double, 3>& centre,
                      double metresPerUnit)
        : out_(file, std::ios::binary | std::ios::trunc), file_(file), expected_(expected), centre_(centre),
          metresPerUnit_(metresPerUnit) {
        if (!out_.is_open())
            throw std::runtime_error("Cannot create native cloud");
        buffer_.reserve(kBlockBytes + kMaxBatchBytes);
        const char header[kHeaderBytes] = {'G', 'S', 'P', 'C', 2, 0, 0, 0};
        buffer_.insert(buffer_.end(), header, header + kHeaderBytes);
    }

    // A failed transfer leaves the records converted so far in the file, as an unbuffered writer
    // would have; the header's bounds stay zero, so nothing takes the file for a finished one.
    ~NativeCloudWriter() {
        if (!buffer_.empty() && out_.is_open())
            out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    }

    NativeCloudWriter(const NativeCloudWriter&) = delete;
    NativeCloudWriter& operator=(const NativeCloudWriter&) = delete;

    void writeBatch(std::span<const Point> batch) {
        // An index that lists a chunk over and over would have the file grow without end before
        // the count check after the visit; the points beyond the cloud's count are never written.
        if (batch.size() > expected_ - count_) {
            discard();
            throw std::runtime_error("Source cloud point count changed");
        }
        const std::size_t start = buffer_.size();
        buffer_.resize(start + batch.size() * kRecordBytes);
        char* record = buffer_.data() + start;
        // Local copies: the records are written through a char pointer, which the compiler must
        // assume could change any member, so members would be reloaded for every point.
        const std::array<double, 3> centre = centre_;
        const double scale = metresPerUnit_;
        std::array<float, 3> low = min_, high = max_;
        for (const Point& point : batch) {
            const float x = static_cast<float>((point.x - centre[0]) * scale);
            const float y = static_cast<float>((point.y - centre[1]) * scale);
            const float z = static_cast<float>((point.z - centre[2]) * scale);
            if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
                buffer_.resize(start); // a failing batch leaves none of its records
                throw std::runtime_error("Invalid native point coordinate");
            }
            low = {std::min(low[0], x), std::min(low[1], y), std::min(low[2], z)};
            high = {std::max(high[0], x), std::max(high[1], y), std::max(high[2], z)};
            std::memcpy(record, &x, 4);
            std::memcpy(record + 4, &y, 4);
            std::memcpy(record + 8, &z, 4);
            std::memcpy(record + 12, &point.color, 3); // red, green, blue: the low bytes
            record += kRecordBytes;
        }
        min_ = low;
        max_ = high;
        count_ += batch.size();
        if (buffer_.size() >= kBlockBytes)
            writeBuffer();
    }

    // Writes the records still gathered.
    void flush() {
        if (!buffer_.empty())
            writeBuffer();
    }

    // Rewrites the header's bounds with the extremes of the stored records.
    void finish() {
        flush();
        float bounds[6];
        for (int axis = 0; axis < 3; ++axis) {
            bounds[axis * 2] = min_[axis];
            bounds[axis * 2 + 1] = max_[axis];
        }
        out_.seekp(8);
        out_.write(reinterpret_cast<const char*>(bounds), sizeof bounds);
        out_.flush();
        if (!out_)
            throw std::runtime_error("Cannot finish native cloud");
    }

    std::uint64_t count() const noexcept { return count_; }

private:
    // Gives up the file: nothing of a cloud that cannot be right stays on disk.
    void discard() noexcept {
        buffer_.clear();
        out_.close();
        std::error_code ignored;
        fs::remove(file_, ignored);
    }

    void writeBuffer() {
        out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        buffer_.clear();
        if (!out_)
            throw std::runtime_error("Cannot write native cloud (disk full?)");
    }

    std::ofstream out_;
    fs::path file_;
    std::uint64_t expected_;
    std::array<double, 3> centre_;
    double metresPerUnit_;
    std::vector<char> buffer_;
    // The extremes of the stored float values; folding them as floats gives the same extremes as
    // widening each to double first, since widening keeps the order.
    std::array<float, 3> min_{kInfinity, kInfinity, kInfinity};
    std::array<float, 3> max_{-kInfinity, -kInfinity, -kInfinity};
    std::uint64_t count_ = 0;
};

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
    for (std::size_t i = 0; i < appearance.uniform.size(); ++i)
        appearance.uniform[i] = readFloat(uniform.at(i));
    const json& bounds = exportKey.at("bounds");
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
    const auto finiteAtLeast0 = [](float v) { return std::isfinite(v) && v >= 0; };
    const std::optional<Box>& box = appearance.referenceBox;
    if (static_cast<std::uint32_t>(appearance.colorMode) > 9 || !finiteAtLeast0(appearance.brightness) ||
        !finiteAtLeast0(appearance.contrast) || !std::isfinite(appearance.gamma) || !(appearance.gamma > 0) ||
        (box && !isValidBox(box->minx, box->miny, box->minz, box->maxx, box->maxy, box->maxz)))
        throw std::runtime_error("Invalid export color settings");
    for (const float component : appearance.uniform)
        if (!std::isfinite(component) || component < 0 || component > 1)
            throw std::runtime_error("Invalid export color");
}

json nativeCloud(const Project& project, const Cloud& cloud, const json& exportKey, double metresPerUnit,
                 const fs::path& file) {
    const PointExportAppearance appearance = fillExportAppearance(exportKey);
    validateExportAppearance(appearance);
    if (cloud.count < 1 || cloud.count > kMaxNativePoints ||
        !isValidBox(cloud.minx, cloud.miny, cloud.minz, cloud.maxx, cloud.maxy, cloud.maxz))
        throw std::runtime_error("Native cloud size is unsupported; use --format e57");

    const std::array<double, 3> centre = {cloud.minx + (cloud.maxx - cloud.minx) * 0.5,
                                          cloud.miny + (cloud.maxy - cloud.miny) * 0.5,
                                          cloud.minz + (cloud.maxz - cloud.minz) * 0.5};
    const json anchor = {centre[0] * metresPerUnit, centre[1] * metresPerUnit, centre[2] * metresPerUnit};

    NativeCloudWriter writer(file, cloud.count, centre, metresPerUnit);
    Progress progress;
    visitCloudExportPoints(project, cloud, appearance, progress,
                           [&writer](std::span<const Point> batch) { writer.writeBatch(batch); });
    writer.flush();
    if (writer.count() != cloud.count)
        throw std::runtime_error("Source cloud point count changed");
    writer.finish();
    return {{"anchor_m", anchor}, {"bytes", kHeaderBytes + kRecordBytes * writer.count()}, {"count", writer.count()}};
}

} // namespace quelmar
