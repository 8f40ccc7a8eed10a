#include "driver/detail/driver.h"
#include "driver/detail/native_writer.h"
#include "driver/detail/run_progress.h"

#include "input_limits/input_limits.h"
#include "platform/files.h"
#include "platform/text.h"
#include "sources/sources.h"
#include "thinning/thinning.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quelmar {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A layer wider than this, in a file of fewer points than kManyPoints, is more likely a file in
// millimetres read as metres than a site of that size.
constexpr double kWideExtentMetres = 5000;
constexpr std::uint64_t kManyPoints = 1000000000;
constexpr std::size_t kWriteBatchPoints = 65536;
constexpr std::size_t kThinBatchPoints = 4096;

// What thinning to a spacing is allowed per kept point. A thinner holds at most 47 bytes per kept
// point, the point's 32-byte record and 15 of its table while the table doubles (thinner.cpp),
// plus a constant of up to half a MiB (the unfilled rest of its last block); the 48th byte pays
// for that constant from about half a million kept points on. Imports of millions of points
// peak at about 41 bytes per kept point.
constexpr std::uint64_t kSpacingBytesPerKeptPoint = 48;

// The most points thinning to a spacing may keep: what a cloud holds, what one thinner holds and
// what the memory allowed pays for, whichever is least.
std::uint64_t spacingKeptLimit(std::uint64_t maxMemoryMiB) {
    const std::uint64_t affordable = maxMemoryMiB * (std::uint64_t{1} << 20) / kSpacingBytesPerKeptPoint;
    return std::min({kMaxNativePoints, Thinner::kMaxKept, affordable});
}

struct SourceFile {
    fs::path path;
    std::string text; // the path as UTF-8
    platform::FileStamp stamp; // what tells a cached cloud of the file from a stale one
    std::vector<PointSourceLayer> layers;
    double unitScale = 1; // the metres of one unit, as given for every file
    bool scans = false; // the layers are the scans of an E57 file, and messages name them so

    // The metres of one coordinate unit of a layer: what its file defines, else the unit given.
    double metresPerUnit(std::size_t layer) const { return layers[layer].metresBy ? 1.0 : unitScale; }
};

bool hasE57Extension(const fs::path& file) {
    std::string extension = platform::utf8FromPath(file.extension());
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".e57";
}

// A failure while reading a file names the file: a package of many files is otherwise a riddle.
struct FileFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void failFile(const std::string& fileText, const std::string& message) {
    throw FileFailure(fileText + ": " + message);
}

SourceFile describeFile(const fs::path& path, double unitScale) {
    SourceFile file;
    file.path = path;
    file.text = platform::utf8FromPath(path);
    try {
        file.layers = describePointSource(path);
        file.stamp = platform::fileStamp(path);
    } catch (const std::exception& failure) {
        failFile(file.text, failure.what());
    }
    file.unitScale = unitScale;
    file.scans = hasE57Extension(path);
    return file;
}

// The points of a layer that go into its cloud, and how they were chosen.
struct GatheredLayer {
    KeptPoints points;
    std::uint64_t sourceCount = 0;
    double spacingMetres = 0; // 0: every point kept
    std::uint16_t largestLasColour = 0;
};

// Whether a LAS or LAZ layer whose largest stored colour value is this has its colours stored as
// bytes. Many writers put 0..255 in the format's 16-bit fields; scaled as the format defines, every
// one of them would be black.
bool coloursStoredAsBytes(std::uint16_t largestLasColour) {
    return largestLasColour > 0 && largestLasColour <= 255;
}

LasColours lasColoursFor(std::uint16_t largestLasColour) {
    return coloursStoredAsBytes(largestLasColour) ? LasColours::AsStored : LasColours::Scaled;
}

// The box of a layer's points, their count, their largest intensity and whether any has a colour.
struct LayerExtent {
    std::array<double, 3> min{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::infinity()};
    std::array<double, 3> max{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()};
    std::uint64_t count = 0;
    std::uint16_t maxIntensity = 0;
    bool anyColour = false; // a point whose red, green or blue is not 0
    std::uint16_t largestLasColour = 0; // the largest colour value a LAS or LAZ file stores

    void add(const Point& p) {
        min = {std::min(min[0], p.x), std::min(min[1], p.y), std::min(min[2], p.z)};
        max = {std::max(max[0], p.x), std::max(max[1], p.y), std::max(max[2], p.z)};
        ++count;
        maxIntensity = std::max(maxIntensity, p.intensity);
        anyColour = anyColour || (p.color & 0x00FFFFFFu) != 0;
    }

    // As add for each point; the extremes stay in registers over the batch instead of going to
    // memory at every point.
    void addAll(std::span<const Point> points) {
        double low[3] = {min[0], min[1], min[2]}, high[3] = {max[0], max[1], max[2]};
        std::uint16_t brightest = maxIntensity;
        std::uint32_t colours = 0;
        for (const Point& p : points) {
            low[0] = std::min(low[0], p.x);
            low[1] = std::min(low[1], p.y);
            low[2] = std::min(low[2], p.z);
            high[0] = std::max(high[0], p.x);
            high[1] = std::max(high[1], p.y);
            high[2] = std::max(high[2], p.z);
            brightest = std::max(brightest, p.intensity);
            colours |= p.color;
        }
        min = {low[0], low[1], low[2]};
        max = {high[0], high[1], high[2]};
        count += points.size();
        maxIntensity = brightest;
        anyColour = anyColour || (colours & 0x00FFFFFFu) != 0;
    }

    std::array<double, 3> centre() const {
        return {min[0] + (max[0] - min[0]) * 0.5, min[1] + (max[1] - min[1]) * 0.5, min[2] + (max[2] - min[2]) * 0.5};
    }
};

LayerExtent extentOf(const KeptPoints& points) {
    LayerExtent extent;
    points.visit([&extent](const Point& p) { extent.add(p); });
    return extent;
}

// The colour a record gets: the point's own, its intensity as grey, or the uniform colour.
enum class ColourSource { Rgb, Intensity, Uniform };

// The file's colours where it has them; else its intensities as grey, the largest of the layer
// white, so that 16-bit (LAS) and 8-bit intensities both use the whole range; else the colour of
// points without colour. Colours that are all black were never recorded: point formats with
// colour fields are often written by scanners or tools that had no camera.
ColourSource chooseColour(const PointSourceLayer& layer, const LayerExtent& extent) {
    if (layer.hasColor && (extent.anyColour || coloursStoredAsBytes(extent.largestLasColour)))
        return ColourSource::Rgb;
    if (layer.hasIntensity && extent.maxIntensity > 0)
        return ColourSource::Intensity;
    return ColourSource::Uniform;
}

const char* colourName(ColourSource source) {
    switch (source) {
    case ColourSource::Rgb:
        return "rgb";
    case ColourSource::Intensity:
        return "intensity";
    case ColourSource::Uniform:
        break;
    }
    return "uniform";
}

std::uint32_t greyOf(std::uint16_t intensity, std::uint32_t maxIntensity) {
    const std::uint32_t grey = (std::uint32_t{intensity} * 255 + maxIntensity / 2) / maxIntensity;
    return 0xFF000000u | grey << 16 | grey << 8 | grey;
}

// Whether a declared box can anchor records at all: finite, in order, and within coordinates any
// survey uses (a header left empty or filled with garbage is no box).
bool isUsableBox(const std::array<double, 6>& box) {
    constexpr double kLargestCoordinate = 1e12;
    for (int axis = 0; axis < 3; ++axis)
        if (!(std::abs(box[axis]) <= kLargestCoordinate) || !(std::abs(box[3 + axis]) <= kLargestCoordinate) ||
            !(box[axis] <= box[3 + axis]))
            return false;
    return true;
}

// Whether every point lies in the declared box, give or take a hundredth of its largest side, and
// the box is not much larger than the points' own: then the box's centre anchors the records as
// well as the points' centre would. A loose box would move the anchor away from the points, and
// float records far from their anchor lose precision; a unit of slack serves a tiny layer.
bool holdsExtent(const std::array<double, 6>& box, const LayerExtent& extent) {
    double side = 0, pointsSide = 0;
    for (int axis = 0; axis < 3; ++axis) {
        side = std::max(side, box[3 + axis] - box[axis]);
        pointsSide = std::max(pointsSide, extent.max[axis] - extent.min[axis]);
    }
    if (!std::isfinite(side) || side < 0 || !(side <= 2 * pointsSide + 1.0))
        return false;
    for (int axis = 0; axis < 3; ++axis)
        if (!(extent.min[axis] >= box[axis] - side * 0.01) || !(extent.max[axis] <= box[3 + axis] + side * 0.01))
            return false;
    return true;
}

// How a layer's cloud is made, from what a reading of the layer found: where its records are
// anchored, where their colours come from and how LAS colours are read. Every way of writing a
// cloud follows it.
struct CloudPlan {
    std::array<double, 3> anchor{};
    ColourSource colour = ColourSource::Uniform;
    std::uint16_t maxIntensity = 0; // the white of intensities as grey; 0 for other colours
    LasColours lasColours = LasColours::Scaled;
    bool operator==(const CloudPlan&) const = default;
};

std::array<double, 3> boxCentre(const std::array<double, 6>& box) {
    return {box[0] + (box[3] - box[0]) * 0.5, box[1] + (box[4] - box[1]) * 0.5, box[2] + (box[5] - box[2]) * 0.5};
}

// The plan of a layer whose points have this extent; streamed: the cloud is written from the file
// with every point of the layer, not from points gathered first.
//
// The records are anchored at the centre of the points' box, or at the centre of the box the file
// declares when it holds the points snugly (see holdsExtent), as a native transfer anchors at its
// declared bounds. The declared box anchors a streamed layer whose records take its colours as the
// format defines them: that layer is written in the one reading that finds its extent, at an
// anchor known before the reading (see planBeforeReading). Any other layer is read once before
// the reading that writes it, and is anchored at its points' own centre.
CloudPlan planCloud(const PointSourceLayer& layer, const LayerExtent& extent, bool streamed) {
    CloudPlan plan;
    plan.colour = chooseColour(layer, extent);
    plan.maxIntensity = plan.colour == ColourSource::Intensity ? extent.maxIntensity : 0;
    plan.lasColours = lasColoursFor(extent.largestLasColour);
    plan.anchor = extent.centre();
    if (streamed && plan.colour == ColourSource::Rgb && plan.lasColours == LasColours::Scaled && layer.declaredBox &&
        isUsableBox(*layer.declaredBox) && holdsExtent(*layer.declaredBox, extent))
        plan.anchor = boxCentre(*layer.declaredBox);
    return plan;
}

// The plan a streamed layer has if its reading bears it out, for a layer that may be written in
// the reading that finds its extent: one with colours and a box its file declares. Its records
// are written as they are read; planCloud on the extent found decides whether they stand.
std::optional<CloudPlan> planBeforeReading(const PointSourceLayer& layer) {
    if (!(layer.hasColor && layer.declaredBox && isUsableBox(*layer.declaredBox)))
        return std::nullopt;
    CloudPlan plan;
    plan.anchor = boxCentre(*layer.declaredBox);
    plan.colour = ColourSource::Rgb;
    return plan;
}

// A failure of a cloud's writer (a full disk, say). It is no std::exception, so that a reader that
// hears of it from its sink lets it through rather than word it as a failure of its own, and the
// message can name the cloud as well as the file it came from.
struct CloudWriteFailure {
    std::string message;
};

// A cloud being written by its plan: the points go to the writer in batches, coloured as the
// plan says. Every failure of the writer comes out as a CloudWriteFailure.
class CloudWriter {
public:
    CloudWriter(const fs::path& file, std::uint64_t expected, const CloudPlan& plan, double metresPerUnit) try
        : writer_(file, expected, plan.anchor, metresPerUnit), colour_(plan.colour), maxIntensity_(plan.maxIntensity) {
        batch_.reserve(kWriteBatchPoints);
    } catch (const std::exception& failure) {
        throw CloudWriteFailure{failure.what()};
    }

    void add(const Point& point) {
        batch_.push_back(point);
        if (colour_ == ColourSource::Intensity)
            batch_.back().color = greyOf(point.intensity, maxIntensity_);
        else if (colour_ == ColourSource::Uniform)
            batch_.back().color = kDefaultPointColor;
        if (batch_.size() == kWriteBatchPoints)
            flush();
    }

    // As add for each point, without copying a batch of rgb points: the batch is coloured in place.
    void addAll(std::span<Point> points) {
        flush();
        for (Point& point : points) {
            if (colour_ == ColourSource::Intensity)
                point.color = greyOf(point.intensity, maxIntensity_);
            else if (colour_ == ColourSource::Uniform)
                point.color = kDefaultPointColor;
        }
        write(points);
    }

    // Writes the points still gathered.
    void flush() {
        if (batch_.empty())
            return;
        write(batch_);
        batch_.clear();
    }

    // Writes the points still gathered and completes the file.
    void finish() {
        flush();
        try {
            writer_.finish();
        } catch (const std::exception& failure) {
            throw CloudWriteFailure{failure.what()};
        }
    }

    // The points written, those still gathered included.
    std::uint64_t count() const noexcept { return writer_.count() + batch_.size(); }

private:
    void write(std::span<const Point> points) {
        try {
            writer_.writeBatch(points);
        } catch (const std::exception& failure) {
            throw CloudWriteFailure{failure.what()};
        }
    }

    NativeCloudWriter writer_;
    ColourSource colour_;
    std::uint16_t maxIntensity_;
    std::vector<Point> batch_;
};

// What the points held from a layer's first reading may take (see HeldPoints): enough for tens of
// millions of points, and within --max-memory-mb.
constexpr std::uint64_t kMaxHeldBytes = std::uint64_t{1} << 30;

// The points of a layer kept from the reading that finds its extent, so that its cloud is written
// from memory instead of from a second reading of the file, which costs as much as the first.
// Only points whose coordinates are floats (as PLY and PCD files store them as a rule) are held,
// as floats: widened back they are the very values read, so the cloud is byte for byte the one a
// second reading writes, and a point takes 16 bytes (18 with an intensity) instead of 40.
class HeldPoints {
public:
    // Holds at most `capacity` points; 0 holds none. The memory is taken whole, not grown: growing
    // would copy the points and hold them twice for a moment. Pages are only touched as points
    // arrive. Memory the system does not give holds nothing: the second reading needs none.
    HeldPoints(std::uint64_t capacity, bool withIntensity) : holding_(capacity > 0), capacity_(capacity) {
        if (!holding_)
            return;
        try {
            points_ = std::make_unique_for_overwrite<FloatPoint[]>(capacity);
            if (withIntensity)
                intensities_ = std::make_unique_for_overwrite<std::uint16_t[]>(capacity);
        } catch (const std::bad_alloc&) {
            release();
        }
    }

    // The bytes held for each point.
    static std::uint64_t bytesPerPoint(bool withIntensity) {
        return sizeof(FloatPoint) + (withIntensity ? sizeof(std::uint16_t) : 0);
    }

    // Holds the points, or, from the first that cannot be held on, gives up holding any.
    void addAll(std::span<const Point> points) {
        if (!holding_)
            return;
        if (points.size() > capacity_ - size_)
            return release();
        FloatPoint* held = points_.get() + size_;
        for (const Point& point : points) {
            if (!asFloat(point.x, held->x) || !asFloat(point.y, held->y) || !asFloat(point.z, held->z))
                return release();
            held->color = point.color;
            ++held;
        }
        if (intensities_)
            for (std::size_t i = 0; i < points.size(); ++i)
                intensities_[size_ + i] = points[i].intensity;
        size_ += points.size();
    }

    // Whether every one of the layer's `count` points is held.
    bool holdsAll(std::uint64_t count) const noexcept { return holding_ && size_ == count; }

    // Passes the points to the sink in order, in batches of at most kWriteBatchPoints.
    void visitBatches(const std::function<void(std::span<Point>)>& sink) const {
        std::vector<Point> batch(std::min<std::uint64_t>(size_, kWriteBatchPoints));
        for (std::uint64_t first = 0; first < size_; first += batch.size()) {
            const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(batch.size(), size_ - first));
            for (std::size_t i = 0; i < size; ++i) {
                const FloatPoint& held = points_[first + i];
                batch[i].x = held.x;
                batch[i].y = held.y;
                batch[i].z = held.z;
                batch[i].color = held.color;
                batch[i].intensity = intensities_ ? intensities_[first + i] : 0;
            }
            sink(std::span<Point>(batch.data(), size));
        }
    }

private:
    struct FloatPoint {
        float x;
        float y;
        float z;
        std::uint32_t color;
    };

    // The value as a float, when the float is the same value; false for any other (-0 stays -0).
    static bool asFloat(double value, float& out) noexcept {
        if (!(std::abs(value) <= std::numeric_limits<float>::max()))
            return false;
        out = static_cast<float>(value);
        return static_cast<double>(out) == value;
    }

    void release() {
        holding_ = false;
        points_.reset();
        intensities_.reset();
        size_ = 0;
    }

    bool holding_;
    std::uint64_t capacity_;
    std::uint64_t size_ = 0;
    std::unique_ptr<FloatPoint[]> points_;
    std::unique_ptr<std::uint16_t[]> intensities_; // only for a layer with intensities
};

class LayerImport {
public:
    LayerImport(const SourceFile& file, std::size_t layer, const FileImportOptions& options, RunProgress& progress)
        : file_(file), layer_(layer), scale_(file.metresPerUnit(layer)), options_(options), progress_(progress) {}

    // Writes the layer's cloud and returns its cache record without the fingerprint, or nothing
    // for a layer that yields no points. A failure of the reader names the file; one of the
    // writer names the cloud and the file.
    std::optional<json> write(const fs::path& output) {
        try {
            return writeCloud(output);
        } catch (const CloudWriteFailure& failure) {
            throw std::runtime_error("Writing " + platform::utf8FromPath(output) + " from " + file_.text + ": " +
                                     failure.message);
        }
    }

private:
    // A layer that is kept whole streams from the file to the cloud; a thinned one is gathered
    // first.
    std::optional<json> writeCloud(const fs::path& output) {
        // A layer whose file declares no more points than the budget is kept whole: a reader
        // passes no more records than its file declares (those it skips are counted there).
        const std::optional<std::uint64_t>& declared = file_.layers[layer_].pointCount;
        refuseDeclaredBeyondACloud();
        const bool withinBudget = !options_.maxPoints || (declared && *declared <= *options_.maxPoints);
        if (!options_.spacingMetres && withinBudget) {
            std::optional<json> record = streamWhole(output);
            progress_.finishLayer(record ? record->at("source_count").get<std::uint64_t>() : 0);
            return record;
        }
        GatheredLayer gathered = gather(LasColours::Scaled);
        // The thinning keeps the same points however their colours are read.
        if (coloursStoredAsBytes(gathered.largestLasColour))
            gathered = gather(LasColours::AsStored);
        progress_.finishLayer(gathered.sourceCount);
        if (gathered.points.size() == 0)
            return std::nullopt;
        checkCount(gathered.points.size());
        return writeKept(gathered, output);
    }

    // One reading of the layer, counted for the progress report; a failure names the file.
    // Returns the largest colour value a LAS or LAZ file stores.
    std::uint16_t readPass(const PointSink& sink, LasColours lasColours = LasColours::Scaled) {
        return readCounting(
            [this, &sink](const Point& point) {
                progress_.addPoints(1);
                sink(point);
            },
            lasColours);
    }

    // One reading of the layer into a sink that counts its points for the progress report itself.
    std::uint16_t readCounting(const PointSink& countingSink, LasColours lasColours = LasColours::Scaled) {
        progress_.startPass();
        Progress counters;
        try {
            return readPointSourceLayer(file_.path, layer_, countingSink, counters, lasColours).largestLasColour;
        } catch (const FileFailure&) {
            throw;
        } catch (const std::exception& failure) {
            failFile(file_.text, failure.what());
        }
    }

    // A reading whose points go to the sink in batches of kThinBatchPoints, in order: a sink's
    // loop over a batch keeps its state in registers, where one called for every point cannot.
    std::uint16_t readInBatches(const std::function<void(std::span<Point>)>& sink,
                                LasColours lasColours = LasColours::Scaled) {
        std::vector<Point> batch(kThinBatchPoints);
        std::size_t size = 0;
        const auto pass = [&] {
            progress_.addPoints(size);
            sink(std::span<Point>(batch.data(), size));
            size = 0;
        };
        const std::uint16_t largestLasColour = readCounting([&](const Point& point) {
            batch[size++] = point;
            if (size == kThinBatchPoints)
                pass();
        }, lasColours);
        pass();
        return largestLasColour;
    }

    void checkCount(std::uint64_t count) const {
        if (count > kMaxNativePoints)
            failFile(file_.text,
                     "layer \"" + file_.layers[layer_].name + "\" has more than 4294967295 points; use --max-points");
    }

    GatheredLayer gather(LasColours lasColours) {
        std::uint16_t largestLasColour = 0;
        const PointPass pass = [&](const PointSink& sink) {
            largestLasColour = std::max(largestLasColour, readPass(sink, lasColours));
        };
        try {
            GatheredLayer gathered;
            if (options_.spacingMetres) {
                gathered = thinToSpacing(pass, *options_.spacingMetres);
            } else {
                ThinningResult result = thinToBudget(pass, *options_.maxPoints, scale_);
                gathered = {std::move(result.points), result.inputCount, result.spacingMetres};
            }
            gathered.largestLasColour = largestLasColour;
            return gathered;
        } catch (const FileFailure&) {
            throw;
        } catch (const std::exception& failure) {
            failFile(file_.text, failure.what());
        }
    }

    // The thinner stops the reading as soon as it keeps one point more than the layer may, before
    // the memory for more is spent. What stops it is no std::exception, so that no reader takes it
    // for a failure of its own and words it as one.
    GatheredLayer thinToSpacing(const PointPass& pass, double spacingMetres) const {
        struct OverLimit {};
        ThinningThread thinner(spacingGrid(spacingMetres, scale_), spacingKeptLimit(options_.maxMemoryMiB));
        std::vector<Point> batch;
        batch.reserve(kThinBatchPoints);
        std::uint64_t count = 0;
        const auto thinBatch = [&] {
            if (!thinner.addAll(batch))
                throw OverLimit{};
            count += batch.size();
            batch.clear();
        };
        try {
            pass([&](const Point& point) {
                batch.push_back(point);
                if (batch.size() == kThinBatchPoints)
                    thinBatch();
            });
            thinBatch();
            if (!thinner.finish())
                throw OverLimit{};
        } catch (const OverLimit&) {
            refuseSpacing(spacingMetres);
        }
        return {thinner.take(), count, spacingMetres};
    }

    // A layer that declares more points than a cloud holds, and is to be kept whole, is refused
    // before it is read: the reading would take hours only to find what the file says.
    void refuseDeclaredBeyondACloud() const {
        const std::optional<std::uint64_t>& declared = file_.layers[layer_].pointCount;
        if (declared && !options_.maxPoints && !options_.spacingMetres)
            checkCount(*declared);
    }

    // The points the first reading of a layer kept whole may hold: all it declares, if they fit
    // kMaxHeldBytes and the memory allowed; else none.
    std::uint64_t heldCapacity() const {
        const PointSourceLayer& layer = file_.layers[layer_];
        if (!layer.pointCount)
            return 0;
        const std::uint64_t limit = std::min(kMaxHeldBytes, options_.maxMemoryMiB * (std::uint64_t{1} << 20));
        const bool fits = *layer.pointCount <= limit / HeldPoints::bytesPerPoint(layer.hasIntensity);
        return fits ? *layer.pointCount : 0;
    }

    [[noreturn]] void refuseSpacing(double spacingMetres) const;

    std::optional<json> streamWhole(const fs::path& output);
    json writeKept(const GatheredLayer& gathered, const fs::path& output) const;
    json recordOf(const LayerExtent& extent, const CloudPlan& plan, std::uint64_t count, std::uint64_t sourceCount,
                  double spacingMetres) const;

    const SourceFile& file_;
    std::size_t layer_;
    double scale_; // the metres of one coordinate unit
    const FileImportOptions& options_;
    RunProgress& progress_;
};

// A spacing that keeps more points than a cloud holds, or than the memory allowed pays for.
void LayerImport::refuseSpacing(double spacingMetres) const {
    const std::uint64_t limit = spacingKeptLimit(options_.maxMemoryMiB);
    const std::string keeps = "layer \"" + file_.layers[layer_].name + "\" keeps more than " + std::to_string(limit) +
                              " points at " + shortestText(spacingMetres) + " m spacing";
    if (limit < std::min(kMaxNativePoints, Thinner::kMaxKept))
        failFile(file_.text, keeps + ", more than --max-memory-mb " + std::to_string(options_.maxMemoryMiB) +
                                 " allows; use a coarser --spacing, --max-points or a larger --max-memory-mb");
    failFile(file_.text, keeps + ", more than a cloud can hold; use a coarser --spacing or --max-points");
}

// What a layer's width says of its unit. A layer wider than kWideExtentMetres, in a file of fewer
// points than kManyPoints, is warned about; its unit is in doubt when the file does not define its
// coordinates as metres, so that a unit given for the file would change it.
struct UnitDoubt {
    std::optional<std::string> warning;
    bool inDoubt = false;
};

// Decided from the layer's cache record (its bounds in metres and the points read), so that a
// cloud reused from the cache, whose record may be older than the flag, is judged as a fresh one.
UnitDoubt unitDoubt(const SourceFile& file, std::size_t layer, const json& record) {
    const json& bounds = record.at("bounds");
    double widthMetres = 0;
    for (std::size_t axis = 0; axis < 3; ++axis)
        widthMetres = std::max(widthMetres, bounds.at("max").at(axis).get<double>() -
                                                bounds.at("min").at(axis).get<double>());
    std::uint64_t declared = 0;
    for (const PointSourceLayer& described : file.layers)
        declared += described.pointCount.value_or(0);
    const std::uint64_t filePoints = std::max(record.at("source_count").get<std::uint64_t>(), declared);
    if (!(widthMetres > kWideExtentMetres) || filePoints >= kManyPoints)
        return {};
    std::string text = "Layer \"" + file.layers[layer].name + "\" of " + file.text + " is " +
                       std::to_string(std::llround(widthMetres)) + " m across";
    const PointSourceLayer& described = file.layers[layer];
    if (described.metresBy)
        text += "; " + *described.metresBy + " coordinates are metres, check the file's scale";
    else if (file.unitScale > 0.001)
        text += "; if its coordinates are millimetres, use --unit-scale " + shortestText(file.unitScale * 0.001);
    return {printableText(text), !described.metresBy};
}

// The cache record of a written cloud: its anchor, its box in metres, its colours and counts.
json LayerImport::recordOf(const LayerExtent& extent, const CloudPlan& plan, std::uint64_t count,
                           std::uint64_t sourceCount, double spacingMetres) const {
    json minMetres = json::array(), maxMetres = json::array(), anchor = json::array();
    for (std::size_t axis = 0; axis < 3; ++axis) {
        anchor.push_back(plan.anchor[axis] * scale_);
        minMetres.push_back(extent.min[axis] * scale_);
        maxMetres.push_back(extent.max[axis] * scale_);
    }
    json record = {{"anchor_m", anchor},
                   {"bounds", {{"max", maxMetres}, {"min", minMetres}}},
                   {"bytes", kNativeHeaderBytes + kNativeRecordBytes * count},
                   {"color", colourName(plan.colour)},
                   {"count", count},
                   {"source_count", sourceCount},
                   {"spacing_m", spacingMetres}};
    // The manifest takes its warnings from unitDoubt, not from here; the record keeps them for
    // earlier builds that share the cache and read them.
    json warnings = json::array();
    if (const std::optional<std::string> warning = unitDoubt(file_, layer_, record).warning)
        warnings.push_back(*warning);
    record["warnings"] = warnings;
    return record;
}

json LayerImport::writeKept(const GatheredLayer& gathered, const fs::path& output) const {
    LayerExtent extent = extentOf(gathered.points);
    extent.largestLasColour = gathered.largestLasColour;
    const CloudPlan plan = planCloud(file_.layers[layer_], extent, false);
    CloudWriter writer(output, gathered.points.size(), plan, scale_);
    gathered.points.visit([&writer](const Point& point) { writer.add(point); });
    writer.finish();
    return recordOf(extent, plan, writer.count(), gathered.sourceCount, gathered.spacingMetres);
}

// A layer with a plan before its reading is written in the reading that finds its extent. Its
// colours are read as the format defines: a file that stores 16-bit colours, the common case of
// large scans, is written in this one reading. Otherwise (one that stores bytes reads black here,
// or the box does not hold the points) a second reading writes the layer. Any other layer is
// written from the points its first reading held, when it could hold them all (see HeldPoints),
// else in a second reading.
std::optional<json> LayerImport::streamWhole(const fs::path& output) {
    const PointSourceLayer& layer = file_.layers[layer_];
    LayerExtent extent;
    if (const std::optional<CloudPlan> foreseen = planBeforeReading(layer)) {
        CloudWriter writer(output, kMaxNativePoints, *foreseen, scale_);
        extent.largestLasColour = readInBatches([&](std::span<Point> points) {
            extent.addAll(points);
            writer.addAll(points);
        });
        if (extent.count > 0 && planCloud(layer, extent, true) == *foreseen) {
            writer.finish();
            return recordOf(extent, *foreseen, writer.count(), extent.count, 0);
        }
    } else {
        HeldPoints held(heldCapacity(), layer.hasIntensity);
        extent.largestLasColour = readInBatches([&](std::span<Point> points) {
            extent.addAll(points);
            held.addAll(points);
        });
        if (extent.count == 0)
            return std::nullopt;
        checkCount(extent.count);
        const CloudPlan plan = planCloud(layer, extent, true);
        // LAS colours held as the format defines them are no use to a plan that reads them as stored.
        if (held.holdsAll(extent.count) && plan.lasColours == LasColours::Scaled) {
            CloudWriter writer(output, extent.count, plan, scale_);
            held.visitBatches([&writer](std::span<Point> points) { writer.addAll(points); });
            writer.finish();
            return recordOf(extent, plan, writer.count(), extent.count, 0);
        }
    }
    if (extent.count == 0)
        return std::nullopt;
    checkCount(extent.count);
    const CloudPlan plan = planCloud(layer, extent, true);
    CloudWriter writer(output, extent.count, plan, scale_);
    readInBatches([&writer](std::span<Point> points) { writer.addAll(points); }, plan.lasColours);
    if (writer.count() != extent.count)
        failFile(file_.text, "the file changed while it was read");
    writer.finish();
    return recordOf(extent, plan, writer.count(), extent.count, 0);
}

json optionalNumber(const auto& value) { return value ? json(*value) : json(nullptr); }

Fingerprint layerFingerprint(const SourceFile& file, std::size_t layer, const FileImportOptions& options) {
    // "kind" keeps these apart from the fingerprints of Selvox layers, which have no such member.
    // The change time and the identity tell a file replaced by another of the same size and
    // modification time, as copy tools that keep a file's time leave it.
    return fingerprintOf({{"changed", file.stamp.changed},
                          {"identity", {file.stamp.volume, file.stamp.index}},
                          {"kind", "point-file"},
                          {"layer", layer},
                          {"max_points", optionalNumber(options.maxPoints)},
                          {"mtime", file.stamp.modified},
                          {"path", file.text},
                          {"schema", kCloudSchema},
                          {"size", file.stamp.size},
                          {"spacing", optionalNumber(options.spacingMetres)},
                          {"unit_scale", file.metresPerUnit(layer)}});
}

std::string layerLine(std::size_t n, std::size_t layers, const std::string& name, const json& record) {
    std::string line = "Layer " + std::to_string(n) + "/" + std::to_string(layers) + " \"" + printableText(name) +
                       "\": " + record.at("count").dump() + " of " + record.at("source_count").dump() +
                       " points kept";
    if (record.at("spacing_m").get<double>() > 0)
        line += " at " + shortestText(record.at("spacing_m").get<double>()) + " m spacing";
    return line + ", colour " + record.at("color").get<std::string>();
}

class FileImport {
public:
    FileImport(const FileImportOptions& options, std::ostream& out) : options_(options), out_(out) {}

    void run() {
        for (const fs::path& path : options_.files)
            files_.push_back(describeFile(path, options_.unitScale));
        std::size_t layers = 0;
        std::uint64_t total = 0;
        bool totalKnown = true;
        for (const SourceFile& file : files_) {
            layers += file.layers.size();
            for (const PointSourceLayer& layer : file.layers) {
                totalKnown = totalKnown && layer.pointCount.has_value();
                total += layer.pointCount.value_or(0);
            }
        }
        if (layers == 0)
            throw std::runtime_error("The point files hold no layers");
        if (layers > kMaxPackageLayers)
            throw std::runtime_error("More than " + std::to_string(kMaxPackageLayers) +
                                     " layers; import fewer files at a time");
        layerCount_ = layers;
        RunProgress progress(options_.outputDirectory, layers, totalKnown ? total : 0);
        json manifest = startManifest();
        for (std::size_t f = 0; f < files_.size(); ++f)
            for (std::size_t l = 0; l < files_[f].layers.size(); ++l)
                importLayer(f, l, progress, manifest);
        progress.endTerminalLine();
        if (manifest["layers"].empty())
            failFile(files_[firstEmpty_->first].text,
                     "layer \"" + files_[firstEmpty_->first].layers[firstEmpty_->second].name + "\" has no points");
        // Told at the end, where a person at a terminal finds them after the run; a run in which no
        // layer had points fails instead, and its message says it all.
        for (const std::string& warning : leftOut_)
            std::cerr << warning << '\n' << std::flush;
        out_ << platform::utf8FromPath(writeManifest(options_.outputDirectory, manifest)) << '\n' << std::flush;
    }

private:
    json startManifest() const {
        json sources = json::array();
        for (const SourceFile& file : files_)
            sources.push_back({{"layers", file.layers.size()},
                               {"mtime", file.stamp.modified},
                               {"path", file.text},
                               {"size", file.stamp.size}});
        return {{"display_colors", false},
                {"format", kPackageFormat},
                {"layers", json::array()},
                {"metres_per_unit", 1},
                {"options",
                 {{"max_points", optionalNumber(options_.maxPoints)},
                  {"spacing", optionalNumber(options_.spacingMetres)},
                  {"unit_scale", options_.unitScale}}},
                {"pid", nullptr},
                {"project", nullptr},
                {"source", "files"},
                {"source_unit", "m"},
                {"sources", sources},
                {"transfer_format", "gspc-v2"},
                {"version", 1},
                {"warnings", json::array()}};
    }

    void importLayer(std::size_t f, std::size_t l, RunProgress& progress, json& manifest) {
        const SourceFile& file = files_[f];
        const std::size_t n = ++layerNumber_;
        progress.startLayer(n, file.layers[l].pointCount.value_or(0));
        const std::string name = "cloud-" + std::to_string(n) + ".gspc";
        const fs::path output = options_.outputDirectory / platform::pathFromUtf8(name);
        const Fingerprint fingerprint = layerFingerprint(file, l, options_);
        std::optional<json> record = lookupCachedCloud(options_.outputDirectory, fingerprint, output);
        const bool reused = record.has_value();
        if (reused) {
            progress.finishLayer(record->at("source_count").get<std::uint64_t>());
        } else {
            record = LayerImport(file, l, options_, progress).write(output);
            if (!record) {
                progress.endTerminalLine();
                leaveOut(f, l, n, output, manifest);
                return;
            }
            (*record)["fingerprint"] = fingerprint.source;
            // A file that changed while it was read is not filed under the state it had before.
            if (stillUnchanged(file))
                storeCachedCloud(options_.outputDirectory, fingerprint.digest, output, *record);
        }
        progress.endTerminalLine();
        const UnitDoubt unit = unitDoubt(file, l, *record);
        if (unit.warning) {
            std::cerr << *unit.warning << '\n' << std::flush;
            manifest["warnings"].push_back(*unit.warning);
        }
        manifest["layers"].push_back(layerEntry(f, l, name, *record, unit.inDoubt));
        out_ << layerLine(n, layerCount_, file.layers[l].name, *record) << '\n'
             << (reused ? "Reused " : "Streamed ") << n << '/' << layerCount_ << '\n'
             << std::flush;
    }

    // A layer without points (an E57 scan without records, or whose records are all invalid) has no
    // cloud and no entry in "layers"; a warning tells of it. Its number stays unused, so that every
    // other layer has the file name and id it has whether or not this one holds points.
    void leaveOut(std::size_t f, std::size_t l, std::size_t n, const fs::path& output, json& manifest) {
        const SourceFile& file = files_[f];
        std::error_code ignored;
        fs::remove(output, ignored); // what a reading that found no points may have begun
        if (!firstEmpty_)
            firstEmpty_ = {f, l};
        const std::string warning =
            printableText(file.scans ? "Scan " + std::to_string(l + 1) + " \"" + file.layers[l].name + "\" of " +
                                         file.text + " has no points and was left out"
                                   : file.text + " has no points and was left out");
        leftOut_.push_back(warning);
        manifest["warnings"].push_back(warning);
        out_ << "Layer " << n << '/' << layerCount_ << " \"" << printableText(file.layers[l].name)
             << "\": no points, left out\nSkipped " << n << '/' << layerCount_ << '\n'
             << std::flush;
    }

    static bool stillUnchanged(const SourceFile& file) {
        try {
            return platform::fileStamp(file.path) == file.stamp;
        } catch (const std::exception&) {
            return false;
        }
    }

    json layerEntry(std::size_t f, std::size_t l, const std::string& name, const json& record,
                    bool unitInDoubt) const {
        return {{"anchor_m", record.at("anchor_m")},
                {"bounds", record.at("bounds")},
                {"color", record.at("color")},
                {"count", record.at("count")},
                {"file", name},
                {"id", "file-" + std::to_string(f + 1) + "/layer-" + std::to_string(l + 1)},
                {"name", files_[f].layers[l].name},
                {"source", f},
                {"source_count", record.at("source_count")},
                {"source_layer", l},
                {"spacing_m", record.at("spacing_m")},
                {"unit_in_doubt", unitInDoubt}};
    }

    const FileImportOptions& options_;
    std::ostream& out_;
    std::vector<SourceFile> files_;
    std::size_t layerCount_ = 0;
    std::size_t layerNumber_ = 0;
    std::optional<std::pair<std::size_t, std::size_t>> firstEmpty_; // file and layer
    std::vector<std::string> leftOut_; // the warnings of layers left out
};

} // namespace

void runFileImport(const FileImportOptions& options, std::ostream& out) {
    FileImport(options, out).run();
}

} // namespace quelmar
