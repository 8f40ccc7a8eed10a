// Display colours for whole batches. The settings are fixed for a visit, so whatever depends only
// on them, or on a value with few possible inputs (a colour byte, an intensity, a class), is
// worked out once per visit; the results are the same as `displayColor` point by point.
#pragma once

#include "storage/storage.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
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

// The displayed byte of one channel value, as the tone curve gives it, without a powf per call.
// After contrast and brightness the value v lies in 0..1, and the byte that gamma, inversion and
// rounding make of it can only rise with v (or only fall, when inverted): it is a staircase of
// at most 255 steps. The table holds the least v of every step, found once by bisection over the
// ordered bit patterns of the floats in 0..1, and for every 2^14 consecutive patterns how many
// steps lie below them; a value then needs one look-up and a short walk over the steps of its
// own patch.
// The byte that gamma, inversion and rounding make of a level in 0..1, computed as defined.
std::uint32_t toneCurveByte(float level, const ToneCurve& curve);

class ToneTable {
public:
    explicit ToneTable(const ToneCurve& curve);

    std::uint32_t byte(float c) const { return byteOfLevel(clampedLevel(c)); }

    // Contrast, then brightness, limited to 0..1: the value the staircase is indexed by.
    float clampedLevel(float c) const {
        // std::min(std::max(0.0f, v), 1.0f), NaN to 0 included, in a form that compiles to the
        // two instructions instead of branches, which mispredict on the varied colours of a cloud.
        float v = ((c - 0.5f) * contrast_ + 0.5f) * brightness_;
        v = v > 0.0f ? v : 0.0f;
        return v < 1.0f ? v : 1.0f;
    }

    // The byte of a level in 0..1 (a clamped level: never negative, never NaN).
    std::uint32_t byteOfLevel(float v) const {
        std::uint32_t steps = stepsBelow_[std::bit_cast<std::uint32_t>(v) >> kPatchShift];
        // Patches are narrow enough that most hold at most one step: take it without a branch,
        // and loop only for the steep curves of a gamma below 0.5.
        steps += stepStart_[steps + 1] <= v;
        while (stepStart_[steps + 1] <= v)
            ++steps;
        return descending_ ? 255 - steps : steps;
    }

private:
    static constexpr int kPatchShift = 14;
    static constexpr std::uint32_t kOne = 0x3F800000; // the bit pattern of 1.0f

    float contrast_;
    float brightness_;
    bool descending_;
    std::array<float, 257> stepStart_{}; // [k]: least v with k steps taken; [0] = 0, [256] = +inf
    std::vector<std::uint8_t> stepsBelow_; // by bit pattern >> kPatchShift
};

// The displayed red, green and blue of an elevation mode (2, 6 or 7) as a staircase over the
// elevation fraction t in 0..1. Between the places where a ramp turns (the middle of mode 2's
// green, the stops of mode 6) every channel only rises or only falls, and so does its tone, so the
// colour changes at a few thousand places at most. They are found once per visit by bisection; a
// point then costs one look-up instead of the ramp and three tone look-ups.
class RampTable {
public:
    RampTable(std::int32_t mode, const ToneTable& tone);

    std::uint32_t rgb(float t) const {
        std::uint32_t k = intervalAt_[static_cast<std::uint32_t>(t * kBins)];
        k += start_[k + 1] <= t;
        while (start_[k + 1] <= t)
            ++k;
        return rgb_[k];
    }

private:
    static constexpr float kBins = 65536.0f; // t × kBins is exact, and so is each bin's start

    std::vector<float> start_;              // [k]: least t of colour interval k; a last +inf
    std::vector<std::uint32_t> rgb_;        // [k]: the colour of interval k
    std::vector<std::uint16_t> intervalAt_; // by bin, t × kBins rounded down: the interval of its start
};

// The displayed red, green and blue of an elevation mode at fraction t, computed as defined.
std::uint32_t rampRgb(std::int32_t mode, float t, const ToneCurve& curve);

class DisplayColors {
public:
    DisplayColors(const Box& box, const PointExportAppearance& appearance);

    // out[i] becomes batch[i] with its displayed colour; out holds at least batch.size() points.
    void apply(std::span<const Point> batch, std::span<Point> out) const;

    // The same, in place: only `color` changes.
    void apply(std::span<Point> points) const;

private:
    // Calls loop once with the function that gives a point's displayed red, green and blue, so
    // that the mode is decided once per batch, not once per point.
    template <class Loop>
    void byMode(Loop loop) const;

    Box box_;
    PointExportAppearance look_;
    ToneTable tone_;
    std::optional<RampTable> ramp_;                    // modes 2, 6 and 7
    std::array<std::uint8_t, 256> byteTone_{};         // of a stored channel b / 255
    std::array<std::uint8_t, 256> invertedByteTone_{}; // of 1 - b / 255
    std::array<std::uint32_t, 256> classRgb_{};
    std::vector<std::uint32_t> intensityRgb_; // modes 1 and 8, by intensity
    std::uint32_t uniformRgb_ = 0;
};

} // namespace quelmar
