// Display colours for whole batches. The settings are fixed for a visit, so whatever depends only
// on them, or on a value with few possible inputs (a colour byte, an intensity, a class), is
// worked out once per visit; the results are the same as `displayColor` point by point.
#pragma once

#include "storage/storage.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quelmar {

// The channel adjustments of the appearance: contrast, brightness, gamma and invert.
struct ToneCurve {
    explicit ToneCurve(const PointExportAppearance& look);
    float contrast;
    float brightness;
    float exponent; // 1 / max(gamma, 0.1)
    bool gamma;     // whether gamma differs from 1
    bool invert;
};

class DisplayColors {
public:
    DisplayColors(const Box& box, const PointExportAppearance& appearance);

    // out[i] becomes batch[i] with its displayed colour; out holds at least batch.size() points.
    void apply(std::span<const Point> batch, std::span<Point> out) const;

private:
    Box box_;
    PointExportAppearance look_;
    ToneCurve tone_;
    std::array<std::uint8_t, 256> byteTone_{};         // of a stored channel b / 255
    std::array<std::uint8_t, 256> invertedByteTone_{}; // of 1 - b / 255
    std::array<std::uint32_t, 256> classRgb_{};
    std::vector<std::uint32_t> intensityRgb_; // modes 1 and 8, by intensity
    std::uint32_t uniformRgb_ = 0;
};

} // namespace quelmar
