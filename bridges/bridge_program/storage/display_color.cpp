// The colour Selvox displays for a point under the user's display settings.
#include "storage/storage.h"

#include <algorithm>
#include <cmath>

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

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Where the point lies between the bottom and the top of the box, 0 to 1. The differences are
// taken in double precision so that large project coordinates keep their detail.
float elevationFraction(double z, const Box& box) {
    const double mid = 0.5 * box.maxz + 0.5 * box.minz;
    const float num = static_cast<float>(z - mid) - static_cast<float>(box.minz - mid);
    const float den = std::max(static_cast<float>(box.maxz - box.minz), 1e-9f);
    return clamp01(num / den);
}

Rgb heat(float x) { return {clamp01(3 * x), clamp01(3 * x - 1), clamp01(3 * x - 2)}; }

Rgb viridis(float t) {
    const float s = 4 * t;
    const int i = std::min(static_cast<int>(s), 3);
    const float f = s - static_cast<float>(i);
    const Rgb& a = kViridisStops[i];
    const Rgb& b = kViridisStops[i + 1];
    return {a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f};
}

Rgb classColor(std::uint8_t classification) {
    const std::uint32_t h = classification * 2654435761u;
    const auto channel = [h](int k) {
        return static_cast<float>((h >> (8 * k)) & 0xFFu) * 0.75f / 255.0f + 0.25f;
    };
    return {channel(0), channel(1), channel(2)};
}

Rgb baseColor(const Point& p, const Box& box, const PointExportAppearance& look) {
    const float r = static_cast<float>(p.color & 0xFFu) / 255.0f;
    const float g = static_cast<float>((p.color >> 8) & 0xFFu) / 255.0f;
    const float b = static_cast<float>((p.color >> 16) & 0xFFu) / 255.0f;
    const float intensity = static_cast<float>(p.intensity) / 65535.0f;
    switch (look.colorMode) {
    case 1:
        return {intensity, intensity, intensity};
    case 2: {
        const float t = elevationFraction(p.z, box);
        return {clamp01(2 * t), 1 - std::abs(2 * t - 1), clamp01(2 * (1 - t))};
    }
    case 3:
        return classColor(p.classification);
    case 4: {
        const float luminance = g * 0.7152f + r * 0.2126f + b * 0.0722f;
        return {luminance, luminance, luminance};
    }
    case 5:
        return {1 - r, 1 - g, 1 - b};
    case 6:
        return viridis(elevationFraction(p.z, box));
    case 7:
        return heat(elevationFraction(p.z, box));
    case 8:
        return heat(intensity);
    case 9:
        return {look.uniform[0], look.uniform[1], look.uniform[2]};
    default:
        return {r, g, b};
    }
}

std::uint32_t toByte(float c, const PointExportAppearance& look) {
    float v = clamp01(((c - 0.5f) * look.contrast + 0.5f) * look.brightness);
    if (look.gamma != 1.0f)
        v = std::pow(v, 1.0f / std::max(look.gamma, 0.1f));
    if (look.invert)
        v = 1 - v;
    return static_cast<std::uint32_t>(std::round(clamp01(v) * 255.0f));
}

} // namespace

std::uint32_t displayColor(const Point& point, const Box& box, const PointExportAppearance& appearance) {
    const Rgb base = baseColor(point, box, appearance);
    return (point.color & 0xFF000000u) | toByte(base.r, appearance) |
           toByte(base.g, appearance) << 8 | toByte(base.b, appearance) << 16;
}

} // namespace quelmar
