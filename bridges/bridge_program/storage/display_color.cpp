// The colour Selvox displays for a point under the user's display settings.
#include "storage/detail/display_color.h"
#include "storage/storage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace quelmar {
namespace {

struct Rgb {
    float r, g, b;
};

// Viridis sampled at 0, 0.25, 0.5, 0.75 and 1.
constexpr Rgb kViridisStops[5] = {
    {0.267f, 0.005f, 0.329f}, {0.230f, 0.322f, 0.546f}, {0.128f, 0.567f, 0.551f},
    {0.369f, 0.789f, 0.383f}, {0.993f, 0.906f, 0.144f},
};

// Written as max then min so that it compiles to two instructions instead of branches, which
// mispredict on the varied values of a point cloud. The operand order sends NaN to 0: a box taller
// than the float range gives an elevation fraction of inf / inf, which must still index the ramps.
inline float clamp01(float v) { return std::min(std::max(0.0f, v), 1.0f); }

inline float channel(std::uint32_t color, int k) {
    return static_cast<float>((color >> (8 * k)) & 0xFFu) / 255.0f;
}

// Where a point lies between the bottom and the top of the box, 0 to 1. The differences are taken
// in double precision so that large project coordinates keep their detail.
struct Elevation {
    explicit Elevation(const Box& box)
        : mid(0.5 * box.maxz + 0.5 * box.minz), bottom(static_cast<float>(box.minz - mid)),
          height(std::max(static_cast<float>(box.maxz - box.minz), 1e-9f)) {}

    float fraction(double z) const { return clamp01((static_cast<float>(z - mid) - bottom) / height); }

    double mid;
    float bottom; // minz - mid
    float height;
};

inline Rgb elevationRamp(float t) { return {clamp01(2 * t), 1 - std::abs(2 * t - 1), clamp01(2 * (1 - t))}; }

inline Rgb heat(float x) { return {clamp01(3 * x), clamp01(3 * x - 1), clamp01(3 * x - 2)}; }

inline Rgb viridis(float t) {
    const float s = 4 * t;
    const int i = std::min(static_cast<int>(s), 3);
    const float f = s - static_cast<float>(i);
    const Rgb& a = kViridisStops[i];
    const Rgb& b = kViridisStops[i + 1];
    return {a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f};
}

inline Rgb classColor(std::uint8_t classification) {
    const std::uint32_t h = classification * 2654435761u;
    const auto part = [h](int k) { return static_cast<float>((h >> (8 * k)) & 0xFFu) * 0.75f / 255.0f + 0.25f; };
    return {part(0), part(1), part(2)};
}

inline float intensityOf(const Point& p) { return static_cast<float>(p.intensity) / 65535.0f; }

inline float luminance(std::uint32_t color) {
    return channel(color, 1) * 0.7152f + channel(color, 0) * 0.2126f + channel(color, 2) * 0.0722f;
}

Rgb baseColor(const Point& p, const Box& box, const PointExportAppearance& look) {
    const float r = channel(p.color, 0), g = channel(p.color, 1), b = channel(p.color, 2);
    switch (look.colorMode) {
    case 1:
        return {intensityOf(p), intensityOf(p), intensityOf(p)};
    case 2:
        return elevationRamp(Elevation(box).fraction(p.z));
    case 3:
        return classColor(p.classification);
    case 4:
        return {luminance(p.color), luminance(p.color), luminance(p.color)};
    case 5:
        return {1 - r, 1 - g, 1 - b};
    case 6:
        return viridis(Elevation(box).fraction(p.z));
    case 7:
        return heat(Elevation(box).fraction(p.z));
    case 8:
        return heat(intensityOf(p));
    case 9:
        return {look.uniform[0], look.uniform[1], look.uniform[2]};
    default:
        return {r, g, b};
    }
}

// Rounds halves away from zero, as std::round does, for the range 0..255 of colours: there the
// difference between x and its integer part is exact.
inline std::uint32_t roundToByte(float x) {
    const auto whole = static_cast<std::uint32_t>(x);
    return whole + (x - static_cast<float>(whole) >= 0.5f ? 1u : 0u);
}

// The tone curve of one channel, computed as it is defined: the reference the tables are built from.
inline std::uint32_t curveByte(float v, const ToneCurve& k) {
    if (k.gamma)
        v = std::pow(v, k.exponent);
    if (k.invert)
        v = 1 - v;
    return roundToByte(clamp01(v) * 255.0f);
}

inline std::uint32_t toByte(float c, const ToneCurve& k) {
    return curveByte(clamp01(((c - 0.5f) * k.contrast + 0.5f) * k.brightness), k);
}

inline std::uint32_t toneRgb(const Rgb& c, const ToneTable& tone) {
    return tone.byte(c.r) | tone.byte(c.g) << 8 | tone.byte(c.b) << 16;
}

// A grey base colour needs the curve only once.
inline std::uint32_t greyRgb(float c, const ToneTable& tone) { return tone.byte(c) * 0x010101u; }

template <class RgbOf>
void recolor(std::span<const Point> batch, std::span<Point> out, RgbOf rgbOf) {
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const Point& p = batch[i];
        out[i] = p;
        out[i].color = (p.color & 0xFF000000u) | rgbOf(p);
    }
}

template <class RgbOf>
void recolor(std::span<Point> points, RgbOf rgbOf) {
    for (Point& p : points)
        p.color = (p.color & 0xFF000000u) | rgbOf(p);
}

inline std::uint32_t byLookup(std::uint32_t color, const std::array<std::uint8_t, 256>& table) {
    return std::uint32_t{table[color & 0xFFu]} | std::uint32_t{table[(color >> 8) & 0xFFu]} << 8 |
           std::uint32_t{table[(color >> 16) & 0xFFu]} << 16;
}

bool isElevationMode(std::int32_t mode) { return mode == 2 || mode == 6 || mode == 7; }

Rgb rampAt(std::int32_t mode, float t) {
    return mode == 2 ? elevationRamp(t) : mode == 6 ? viridis(t) : heat(t);
}

// Where a ramp turns: within the pieces between these fractions every channel is monotonic.
std::vector<float> rampTurns(std::int32_t mode) {
    if (mode == 2)
        return {0.5f};
    if (mode == 6)
        return {0.25f, 0.5f, 0.75f};
    return {};
}

constexpr std::uint32_t kOneBits = 0x3F800000; // the bit pattern of 1.0f

// Calls found(bits) for every pattern in (low, high] whose colour differs from the one before it,
// in increasing order; the colour must be monotonic per channel over low..high, so equal colours
// at both ends mean no change between them.
template <class ColorAt, class Found>
void findChanges(std::uint32_t low, std::uint32_t high, std::uint32_t lowColor, std::uint32_t highColor,
                 const ColorAt& colorAt, const Found& found) {
    if (lowColor == highColor)
        return;
    if (high - low == 1) {
        found(high, highColor);
        return;
    }
    const std::uint32_t middle = low + (high - low) / 2;
    const std::uint32_t middleColor = colorAt(middle);
    findChanges(low, middle, lowColor, middleColor, colorAt, found);
    findChanges(middle, high, middleColor, highColor, colorAt, found);
}

} // namespace

std::uint32_t rampRgb(std::int32_t mode, float t, const ToneCurve& curve) {
    const Rgb c = rampAt(mode, t);
    return toByte(c.r, curve) | toByte(c.g, curve) << 8 | toByte(c.b, curve) << 16;
}

RampTable::RampTable(std::int32_t mode, const ToneTable& tone) {
    const auto colorAt = [&](std::uint32_t bits) { return toneRgb(rampAt(mode, std::bit_cast<float>(bits)), tone); };
    const auto found = [&](std::uint32_t bits, std::uint32_t color) {
        start_.push_back(std::bit_cast<float>(bits));
        rgb_.push_back(color);
    };
    std::vector<std::uint32_t> pieces = {0};
    for (const float turn : rampTurns(mode))
        pieces.push_back(std::bit_cast<std::uint32_t>(turn));
    pieces.push_back(kOneBits + 1);
    start_.push_back(0.0f);
    rgb_.push_back(colorAt(0));
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        const std::uint32_t low = pieces[i], high = pieces[i + 1] - 1;
        const std::uint32_t lowColor = colorAt(low);
        if (i > 0 && lowColor != colorAt(low - 1))
            found(low, lowColor);
        findChanges(low, high, lowColor, colorAt(high), colorAt, found);
    }
    start_.push_back(std::numeric_limits<float>::infinity());

    intervalAt_.resize(static_cast<std::size_t>(kBins) + 1);
    std::uint32_t k = 0;
    for (std::size_t bin = 0; bin < intervalAt_.size(); ++bin) {
        const float binStart = static_cast<float>(bin) / kBins;
        while (start_[k + 1] <= binStart)
            ++k;
        intervalAt_[bin] = static_cast<std::uint16_t>(k);
    }
}

std::uint32_t toneCurveByte(float level, const ToneCurve& curve) { return curveByte(level, curve); }

ToneCurve::ToneCurve(const PointExportAppearance& look)
    : contrast(look.contrast), brightness(look.brightness), exponent(1.0f / std::max(look.gamma, 0.1f)),
      gamma(look.gamma != 1.0f), invert(look.invert) {}

ToneTable::ToneTable(const ToneCurve& curve)
    : contrast_(curve.contrast), brightness_(curve.brightness), descending_(curve.invert) {
    // Steps taken at v: how far the byte has moved from its value at 0 towards the other end.
    const auto stepsAt = [&](std::uint32_t bits) {
        const std::uint32_t b = curveByte(std::bit_cast<float>(bits), curve);
        return descending_ ? 255 - b : b;
    };
    stepStart_[0] = 0;
    for (std::uint32_t k = 1; k <= 255; ++k) {
        if (stepsAt(kOne) < k) {
            stepStart_[k] = std::numeric_limits<float>::infinity();
            continue;
        }
        std::uint32_t low = 0, high = kOne; // the least pattern with k steps lies in low..high
        while (low < high) {
            const std::uint32_t middle = low + (high - low) / 2;
            if (stepsAt(middle) >= k)
                high = middle;
            else
                low = middle + 1;
        }
        stepStart_[k] = std::bit_cast<float>(low);
    }
    stepStart_[256] = std::numeric_limits<float>::infinity();

    stepsBelow_.resize((kOne >> kPatchShift) + 1);
    std::uint32_t steps = 0;
    for (std::uint32_t patch = 0; patch < stepsBelow_.size(); ++patch) {
        const float start = std::bit_cast<float>(patch << kPatchShift);
        while (stepStart_[steps + 1] <= start)
            ++steps;
        stepsBelow_[patch] = static_cast<std::uint8_t>(steps);
    }
}

std::uint32_t displayColor(const Point& point, const Box& box, const PointExportAppearance& appearance) {
    const ToneCurve k(appearance);
    const Rgb c = baseColor(point, box, appearance);
    return (point.color & 0xFF000000u) | toByte(c.r, k) | toByte(c.g, k) << 8 | toByte(c.b, k) << 16;
}

DisplayColors::DisplayColors(const Box& box, const PointExportAppearance& appearance)
    : box_(box), look_(appearance), tone_(ToneCurve(appearance)) {
    if (isElevationMode(look_.colorMode))
        ramp_.emplace(look_.colorMode, tone_);
    for (std::uint32_t b = 0; b < 256; ++b) {
        const float c = static_cast<float>(b) / 255.0f;
        byteTone_[b] = static_cast<std::uint8_t>(tone_.byte(c));
        invertedByteTone_[b] = static_cast<std::uint8_t>(tone_.byte(1 - c));
        classRgb_[b] = toneRgb(classColor(static_cast<std::uint8_t>(b)), tone_);
    }
    if (look_.colorMode == 1 || look_.colorMode == 8) {
        intensityRgb_.resize(65536);
        for (std::uint32_t i = 0; i < 65536; ++i) {
            const float intensity = static_cast<float>(i) / 65535.0f;
            intensityRgb_[i] = look_.colorMode == 1 ? greyRgb(intensity, tone_) : toneRgb(heat(intensity), tone_);
        }
    }
    uniformRgb_ = toneRgb({look_.uniform[0], look_.uniform[1], look_.uniform[2]}, tone_);
}

template <class Loop>
void DisplayColors::byMode(Loop loop) const {
    // Local copies: the compiler cannot tell that writing the output points leaves them unchanged.
    const ToneTable& tone = tone_;
    const Elevation elevation(box_);
    switch (look_.colorMode) {
    case 1:
    case 8:
        return loop([this](const Point& p) { return intensityRgb_[p.intensity]; });
    case 2:
    case 6:
    case 7:
        return loop([&ramp = *ramp_, elevation](const Point& p) { return ramp.rgb(elevation.fraction(p.z)); });
    case 3:
        return loop([this](const Point& p) { return classRgb_[p.classification]; });
    case 4:
        return loop([&tone](const Point& p) { return greyRgb(luminance(p.color), tone); });
    case 5:
        return loop([this](const Point& p) { return byLookup(p.color, invertedByteTone_); });
    case 9:
        return loop([this](const Point&) { return uniformRgb_; });
    default:
        return loop([this](const Point& p) { return byLookup(p.color, byteTone_); });
    }
}

void DisplayColors::apply(std::span<const Point> batch, std::span<Point> out) const {
    byMode([&](auto rgbOf) { recolor(batch, out, rgbOf); });
}

void DisplayColors::apply(std::span<Point> points) const {
    byMode([&](auto rgbOf) { recolor(points, rgbOf); });
}

} // namespace quelmar
