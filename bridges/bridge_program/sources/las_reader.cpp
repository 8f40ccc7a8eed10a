#include "sources/sources.h"

#include "sources/detail/readers.h"

#include <laz/laz.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace quelmar {

namespace {

std::uint32_t packColor(const laz::Point& p) {
    const std::uint32_t red = p.red / 257u;
    const std::uint32_t green = p.green / 257u;
    const std::uint32_t blue = p.blue / 257u;
    return red | green << 8 | blue << 16 | 0xFF000000u;
}

std::uint32_t packStoredColor(const laz::Point& p) {
    const std::uint32_t red = std::min<std::uint32_t>(p.red, 255);
    const std::uint32_t green = std::min<std::uint32_t>(p.green, 255);
    const std::uint32_t blue = std::min<std::uint32_t>(p.blue, 255);
    return red | green << 8 | blue << 16 | 0xFF000000u;
}

// scale × raw is rounded to a double before the offset is added; this file is built without
// floating-point contraction so that no fused multiply-add skips that rounding.
double coordinate(std::int32_t raw, double scale, double offset) {
    const double scaled = scale * static_cast<double>(raw);
    return scaled + offset;
}

// Publishes the count of points handed to the sink when the read ends, however it ends.
class PublishDone {
public:
    PublishDone(Progress& progress, const std::uint64_t& done) : progress_(progress), done_(done) {}
    PublishDone(const PublishDone&) = delete;
    PublishDone& operator=(const PublishDone&) = delete;
    ~PublishDone() { progress_.done.exchange(done_); }

private:
    Progress& progress_;
    const std::uint64_t& done_;
};

// The file opened as LAS or LAZ, with the reader's messages for a file it cannot open.
std::unique_ptr<laz::Reader> openLas(const std::filesystem::path& source, bool decodeAhead) {
    // Opened here, once, as a regular file: a FIFO put in its place would block an open by name.
    auto in = std::make_unique<platform::InputFile>(detail::openSource(source));
    if (!in->is_open()) {
        const std::u8string path = source.u8string();
        throw std::runtime_error("Cannot open LAS/LAZ source: " + std::string(path.begin(), path.end()));
    }
    try {
        return std::make_unique<laz::Reader>(std::move(in), laz::ReadOptions{decodeAhead});
    } catch (const laz::OpenError& e) {
        throw std::runtime_error(std::string("LAS/LAZ: ") + e.what());
    }
}

} // namespace

namespace detail {

PointSourceLayer describeLasPoints(const std::filesystem::path& source) {
    const std::unique_ptr<laz::Reader> reader = openLas(source, false);
    const laz::Header& header = reader->header();
    PointSourceLayer layer;
    layer.pointCount = header.pointCount();
    layer.hasColor = header.hasColor();
    // Every point format has an intensity field. Whether a file fills it or leaves it 0 only its
    // points can tell, so the header's answer is that the field is there.
    layer.hasIntensity = true;
    layer.declaredBox = {header.min[0], header.min[1], header.min[2], header.max[0], header.max[1], header.max[2]};
    return layer;
}

} // namespace detail

void readLasPoints(const std::filesystem::path& source, const PointSink& sink, Progress& progress, bool decodeAhead) {
    detail::readLasLayer(source, sink, progress, decodeAhead, LasColours::Scaled);
}

std::uint16_t detail::readLasLayer(const std::filesystem::path& source, const PointSink& sink, Progress& progress,
                                   bool decodeAhead, LasColours colours) {
    const std::unique_ptr<laz::Reader> reader = openLas(source, decodeAhead);
    const laz::Header& header = reader->header();
    const std::uint64_t count = header.pointCount();
    progress.total.exchange(count);

    const bool hasColor = header.hasColor();
    const bool asStored = colours == LasColours::AsStored;
    std::uint16_t largest = 0;
    const double sx = header.scale[0], sy = header.scale[1], sz = header.scale[2];
    const double ox = header.offset[0], oy = header.offset[1], oz = header.offset[2];
    Point point;
    std::uint64_t i = 0;
    // The count is published at every stop test and at the end rather than after every point: an
    // atomic exchange is a locked instruction, in the loop that every point goes through.
    const PublishDone publish(progress, i);
    while (i < count) {
        const std::span<const laz::Point> batch = reader->next();
        // More points than the header has left to give would be points the file does not hold.
        if (batch.empty() || batch.size() > count - i) {
            if (i % kCancelPollInterval == 0)
                progress.throwIfCancelled();
            throw std::runtime_error("Truncated or corrupt LAS/LAZ points");
        }
        for (const laz::Point& p : batch) {
            if (i % kCancelPollInterval == 0) {
                progress.done.exchange(i);
                progress.throwIfCancelled();
            }
            point.x = coordinate(p.x, sx, ox);
            point.y = coordinate(p.y, sy, oy);
            point.z = coordinate(p.z, sz, oz);
            if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.z))
                throw std::runtime_error("Non-finite LAS coordinate");
            if (hasColor) {
                largest = std::max({largest, p.red, p.green, p.blue});
                point.color = asStored ? packStoredColor(p) : packColor(p);
            } else {
                point.color = kDefaultPointColor;
            }
            point.intensity = p.intensity;
            point.classification = p.classification;
            point.returnNumber = p.returnNumber;
            point.time = p.gpsTime;
            sink(point);
            ++i;
        }
    }
    return largest;
}

} // namespace quelmar
