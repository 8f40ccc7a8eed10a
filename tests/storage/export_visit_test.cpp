/*
 * Checks how points are coloured for export and how a cloud is visited for it. displayColor maps a
 * point, a box and an appearance to a colour and keeps the stored alpha. DisplayColors does the
 * same for whole batches through ToneTable and RampTable staircases, which walkSteps compares with
 * the reference curves at every step. VisitFixture writes a project, reopens it and drives
 * visitCloudExportPoints, whose batches must be each chunk's points after the recorded edits, then
 * coloured. The last tests fix how cloudEditState changes with edits, chunk rows and selections
 * and how it stays the same on reopening.
 */
#include "storage/detail/display_color.h"
#include "storage/detail/export_visit.h"
#include "storage/detail/point_operations.h"
#include "storage_test_support.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace {

using namespace storage_test;
namespace fs = std::filesystem;
using quelmar::Box;
using quelmar::PointExportAppearance;

// The channels are held as ints so failures print numbers and the defaulted == compares all three.
struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

// Lets gtest print an Rgb in failure messages.
std::ostream& operator<<(std::ostream& out, const Rgb& c) {
    return out << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// Red is taken from the low byte, green from the next and blue from the third. The top byte,
// alpha, is left out here and checked in shown.
Rgb rgbOf(std::uint32_t color) {
    return {static_cast<int>(color & 0xFF), static_cast<int>((color >> 8) & 0xFF), static_cast<int>((color >> 16) & 0xFF)};
}

// An appearance with only the colour mode set and everything else at its defaults.
PointExportAppearance mode(int colorMode) {
    PointExportAppearance look;
    look.colorMode = colorMode;
    return look;
}

// A Box lists min x, y, z and then max x, y, z, as the cloudBox below shows, so this box runs from
// z = 10 to 20 and a point's elevation fraction is (z − 10) / 10.
const Box kBox{0, 0, 10, 1, 1, 20};

// Every colour check goes through here, so every case also checks that the stored alpha byte comes
// through unchanged.
Rgb shown(const PointExportAppearance& look, const Point& p, const Box& box = kBox) {
    const std::uint32_t color = quelmar::displayColor(p, box, look);
    EXPECT_EQ(color >> 24, p.color >> 24) << "alpha must stay";
    return rgbOf(color);
}

// A point at the origin at height z, with stored channels 100, 200, 50 and alpha 77 unless another
// colour is given.
Point at(double z, std::uint32_t color = qw::rgba(100, 200, 50, 77)) { return point(0, 0, z, color); }

Point withIntensity(std::uint16_t intensity) {
    Point p = at(10);
    p.intensity = intensity;
    return p;
}

Point withClass(std::uint8_t classification) {
    Point p = at(10);
    p.classification = classification;
    return p;
}

TEST(DisplayColor, ModesAndAdjustments) {
    PointExportAppearance brighter;
    brighter.brightness = 2;
    PointExportAppearance inverted;
    inverted.invert = true;
    PointExportAppearance flat;
    flat.contrast = 0;
    PointExportAppearance gamma;
    gamma.gamma = 2.2f;
    PointExportAppearance dark;
    dark.brightness = 0;
    dark.invert = true;
    PointExportAppearance minGamma;
    minGamma.gamma = 0.01f; // limited to 0.1: 0.5^10
    struct Case {
        const char* what;
        PointExportAppearance look;
        Point p;
        Rgb expected;
    };
    // Worked values. Brightness 2 doubles 100, 200, 50 to 200, 255 after clamping, and 100. Invert
    // turns 128 into 255 − 128 = 127. Gamma 2.2 turns 128 into about 255 × (128/255)^(1/2.2) ≈
    // 186. With kBox, z = 15 is t = 0.5, the white middle of the blue–white–red ramp, and z = 12.5
    // is the viridis quarter. Modes outside 0..9 fall back to the stored colour.
    const Case cases[] = {
        {"stored", mode(0), at(12), {100, 200, 50}},
        {"brightness 2", brighter, at(12), {200, 255, 100}},
        {"invert", inverted, at(12, qw::rgba(0, 255, 128)), {255, 0, 127}},
        {"contrast 0 is mid-grey", flat, at(12), {128, 128, 128}},
        {"gamma 2.2", gamma, at(12, qw::rgba(0, 128, 255)), {0, 186, 255}},
        {"gamma limited to 0.1", minGamma, at(12, qw::rgba(255, 128, 0)), {255, 0, 0}},
        {"brightness 0 then invert", dark, at(12), {255, 255, 255}},
        {"intensity full", mode(1), withIntensity(65535), {255, 255, 255}},
        {"intensity half", mode(1), withIntensity(32768), {128, 128, 128}},
        {"elevation bottom", mode(2), at(10), {0, 0, 255}},
        {"elevation middle", mode(2), at(15), {255, 255, 255}},
        {"elevation top", mode(2), at(20), {255, 0, 0}},
        {"elevation below", mode(2), at(-100), {0, 0, 255}},
        {"elevation above", mode(2), at(1e6), {255, 0, 0}},
        {"class 0", mode(3), withClass(0), {64, 64, 64}},
        {"luminance of green", mode(4), at(12, qw::rgba(0, 255, 0)), {182, 182, 182}},
        {"luminance of white", mode(4), at(12, qw::rgba(255, 255, 255)), {255, 255, 255}},
        {"inverted stored", mode(5), at(12), {155, 55, 205}},
        {"viridis bottom", mode(6), at(10), {68, 1, 84}},
        {"viridis middle", mode(6), at(15), {33, 145, 141}},
        {"viridis top", mode(6), at(20), {253, 231, 37}},
        {"viridis quarter", mode(6), at(12.5), {59, 82, 139}},
        {"heat middle", mode(7), at(15), {255, 128, 0}},
        {"heat top", mode(7), at(20), {255, 255, 255}},
        {"intensity heat zero", mode(8), withIntensity(0), {0, 0, 0}},
        {"intensity heat full", mode(8), withIntensity(65535), {255, 255, 255}},
        {"uniform", mode(9), at(12), {255, 190, 14}},
        {"unknown mode is stored", mode(10), at(12), {100, 200, 50}},
        {"negative mode is stored", mode(-1), at(12), {100, 200, 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shown(c.look, c.p), c.expected);
    }
}

// The classification colour depends on the class alone: another stored colour and another height
// give the same colour for class 1. Class 2 gets a different colour, and class 1 is not class 0's
// grey.
TEST(DisplayColor, ClassificationColoursAreStablePerClass) {
    const Rgb one = shown(mode(3), withClass(1));
    Point other = withClass(1);
    other.color = qw::rgba(1, 2, 3, 4);
    other.z = 19;
    EXPECT_EQ(shown(mode(3), other), one);
    EXPECT_NE(shown(mode(3), withClass(2)), one);
    EXPECT_NE(one, (Rgb{64, 64, 64}));
}

// Uniform components from 0 to 1 become bytes, so 0.5 gives 128 and 1 gives 255. The stored colour
// and the height play no part, yet shown still finds the stored alpha kept.
TEST(DisplayColor, UniformColourIgnoresTheStoredOne) {
    PointExportAppearance look = mode(9);
    look.uniform = {0.0f, 0.5f, 1.0f, 0.0f};
    EXPECT_EQ(shown(look, at(12, qw::rgba(9, 9, 9, 200))), (Rgb{0, 128, 255}));
    EXPECT_EQ(shown(look, at(99, qw::rgba(250, 1, 7, 3))), (Rgb{0, 128, 255}));
}

// In a box with no height, a point at or below its z is t = 0, blue, and anything above it is t =
// 1, red.
TEST(DisplayColor, ElevationOfAFlatBoxAndOfFarAwayCoordinates) {
    const Box flat{0, 0, 5, 1, 1, 5};
    EXPECT_EQ(shown(mode(2), at(5), flat), (Rgb{0, 0, 255}));          // t = 0
    EXPECT_EQ(shown(mode(2), at(5.001), flat), (Rgb{255, 0, 0}));      // t = 1
    EXPECT_EQ(shown(mode(2), at(4.999), flat), (Rgb{0, 0, 255}));
    // Survey coordinates far from the origin keep their detail.
    const Box far{0, 0, 6'000'000, 1, 1, 6'000'002};
    // The far box is 2 high, so 6,000,001 is t = 0.5, white, and heat at t = 0.25 gives 191, 0, 0.
    EXPECT_EQ(shown(mode(2), at(6'000'001), far), (Rgb{255, 255, 255}));
    EXPECT_EQ(shown(mode(7), at(6'000'000.5), far), (Rgb{191, 0, 0}));
}

TEST(DisplayColor, ElevationBeyondSinglePrecisionStaysInTheRamp) {
    // A box taller than the largest float makes both the height and the offset infinite in single
    // precision, so the fraction is inf / inf. It must still land on the ramp, at its bottom.
    const Box huge{0, 0, -1e300, 1, 1, 1e300};
    for (double z : {0.0, 1e300, -1e300, 5e299}) {
        SCOPED_TRACE(z);
        EXPECT_EQ(shown(mode(2), at(z), huge), (Rgb{0, 0, 255}));
        EXPECT_EQ(shown(mode(6), at(z), huge), (Rgb{68, 1, 84}));
        EXPECT_EQ(shown(mode(7), at(z), huge), (Rgb{0, 0, 0}));
        // The batch path must land on the same bottom colour as the one-point path.
        std::vector<Point> batch{at(z)}, out(1);
        quelmar::DisplayColors(huge, mode(6)).apply(batch, out);
        EXPECT_EQ(rgbOf(out[0].color), (Rgb{68, 1, 84}));
    }
}

TEST(DisplayColor, BatchesMatchThePointByPointColour) {
    // Every stored byte, many intensities, classes and heights around and inside the box.
    std::vector<Point> points;
    // Heights run from 8 to 21.99 in steps of 0.01, below, inside and above kBox's 10..20.
    // Intensities come from i × 7919 cut to 16 bits, and classes cycle through all 256 byte
    // values.
    for (std::uint32_t i = 0; i < 70000; ++i) {
        Point p = at(8 + static_cast<double>(i % 1400) / 100, i * 2654435761u);
        p.intensity = static_cast<std::uint16_t>(i * 7919u);
        p.classification = static_cast<std::uint8_t>(i);
        points.push_back(p);
    }
    // Modes −1 to 10, each in four looks with gamma, contrast, brightness and invert stacked on,
    // give 48 looks.
    std::vector<PointExportAppearance> looks;
    for (int m = -1; m <= 10; ++m) {
        PointExportAppearance look = mode(m);
        look.uniform = {0.2f, 0.4f, 0.6f, 1.0f};
        looks.push_back(look);
        look.gamma = 2.2f;
        looks.push_back(look);
        look.contrast = 1.3f;
        look.brightness = 0.8f;
        look.invert = true;
        looks.push_back(look);
        look.gamma = 0.05f;
        looks.push_back(look);
    }
    std::vector<Point> out(points.size());
    for (const PointExportAppearance& look : looks) {
        SCOPED_TRACE(testing::Message() << "mode " << look.colorMode << " gamma " << look.gamma << " contrast "
                                        << look.contrast);
        quelmar::DisplayColors(kBox, look).apply(points, out);
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            // Each output point must have the one-point colour and its z and intensity unchanged.
            mismatches += out[i].color != quelmar::displayColor(points[i], kBox, look);
            mismatches += out[i].z != points[i].z || out[i].intensity != points[i].intensity;
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

constexpr std::uint32_t kOne = 0x3F800000; // the bit pattern of 1.0f

// Walks the levels 0..1 by their bit patterns: sees 0 and every 4093rd pattern, and wherever the
// reference differs between two of those, bisects to each step between them and hands over the
// pattern before the step and the first one past it. A staircase is so checked at every step,
// where it lies, not only near a sample.
template <typename Reference, typename See, typename AtStep>
void walkSteps(const Reference& reference, const See& see, const AtStep& atStep) {
    std::uint32_t previous = 0;
    see(0);
    // Samples advance in 64 bits and are clamped to kOne, so the last sample is exactly 1.0 and
    // the walk ends there. Bit patterns of non-negative floats increase with their values, so the
    // walk moves through the levels upward.
    for (std::uint64_t next = 4093; previous < kOne; next += 4093) {
        const auto sample = static_cast<std::uint32_t>(std::min<std::uint64_t>(next, kOne));
        see(sample);
        // Each pass bisects (low, sample] for the first pattern whose value differs from
        // reference(low), reports it and carries on from there until the value at sample is
        // reached. For a staircase that only rises or only falls, this reports each step once.
        for (std::uint32_t low = previous; reference(low) != reference(sample);) {
            std::uint32_t first = low + 1, last = sample;
            while (first < last) {
                const std::uint32_t middle = first + (last - first) / 2;
                if (reference(middle) != reference(low))
                    last = middle;
                else
                    first = middle + 1;
            }
            atStep(low, first);
            low = first;
        }
        previous = sample;
    }
}

// The staircase of the tone table gives the byte the tone curve itself gives, at the samples of the
// walk and around every step of it.
TEST(DisplayColor, ToneTableAgreesWithTheCurveAtEveryStep) {
    struct Case {
        float gamma, contrast, brightness;
        bool invert;
        std::uint32_t steps; // how far the byte moves from level 0 to level 1
    };
    const Case cases[] = {
        {2.2f, 1, 1, false, 255}, {2.2f, 1, 1, true, 255},   {1, 1, 1, false, 255},   {1, 1, 1, true, 255},
        {0.45f, 1, 1, false, 255}, {0.01f, 1, 1, false, 255}, // limited to 0.1: the exponent 10
        {7.5f, 1.3f, 0.8f, true, 255}, {1e30f, 1, 1, false, 255}, // every step at the least denormal
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "gamma " << c.gamma << " invert " << c.invert);
        PointExportAppearance look;
        look.gamma = c.gamma;
        look.contrast = c.contrast;
        look.brightness = c.brightness;
        look.invert = c.invert;
        const quelmar::ToneCurve curve(look);
        const quelmar::ToneTable table(curve);
        const auto reference = [&](std::uint32_t bits) { return quelmar::toneCurveByte(std::bit_cast<float>(bits), curve); };
        std::size_t mismatches = 0;
        const auto check = [&](std::uint32_t bits) {
            mismatches += table.byteOfLevel(std::bit_cast<float>(bits)) != reference(bits);
        };
        // Each reported change is added with its sign. The sum telescopes to the byte at level 1
        // minus the byte at level 0, reversed when inverted, so 255 means the curve runs across
        // the whole byte range.
        std::uint32_t steps = 0;
        walkSteps(reference, check, [&](std::uint32_t low, std::uint32_t first) {
            // The two patterns on each side of a step are checked as well, clamped to 0 and kOne.
            for (std::uint32_t around = first > 2 ? first - 2 : 0; around <= std::min(first + 2, kOne); ++around)
                check(around);
            steps += c.invert ? reference(low) - reference(first) : reference(first) - reference(low);
        });
        EXPECT_EQ(mismatches, 0u);
        EXPECT_EQ(steps, c.steps);
    }
}

// The elevation modes' staircase over the fraction t gives the colour the ramp and the tone curve
// give, checked as the tone table is: at samples over all of 0..1, at the ramps' turns, and around
// every place where the colour changes between two samples.
TEST(DisplayColor, RampTableAgreesWithTheRampAtEveryStep) {
    // Modes 2, 6 and 7 are each tried at gamma 1 and at gamma 2.2 with invert. More than 500
    // colour changes must be found, so the walk really passes through the ramp's detail.
    for (const int colorMode : {2, 6, 7}) {
        for (const float gamma : {1.0f, 2.2f}) {
            SCOPED_TRACE(testing::Message() << "mode " << colorMode << " gamma " << gamma);
            PointExportAppearance look = mode(colorMode);
            look.gamma = gamma;
            look.invert = gamma != 1.0f;
            const quelmar::ToneCurve curve(look);
            const quelmar::ToneTable tone(curve);
            const quelmar::RampTable table(colorMode, tone);
            const auto reference = [&](std::uint32_t bits) {
                return quelmar::rampRgb(colorMode, std::bit_cast<float>(bits), curve);
            };
            std::size_t mismatches = 0, changes = 0;
            const auto check = [&](std::uint32_t bits) {
                mismatches += table.rgb(std::bit_cast<float>(bits)) != reference(bits);
            };
            // The last four patterns up to and including each quarter are checked.
            for (const float turn : {0.25f, 0.5f, 0.75f, 1.0f})
                for (std::uint32_t bits = std::bit_cast<std::uint32_t>(turn) - 3; bits <= std::bit_cast<std::uint32_t>(turn); ++bits)
                    check(bits);
            walkSteps(reference, check, [&](std::uint32_t, std::uint32_t first) {
                check(first - 1);
                check(first);
                ++changes;
            });
            EXPECT_EQ(mismatches, 0u);
            EXPECT_GT(changes, 500u);
        }
    }
}

// ---- the visit ----

struct VisitFixture : ::testing::Test {
    // Writes the one-cloud project, opens it from disk and keeps the first cloud listed, so each
    // test sees the cloud as a reader of the file would.
    void write(qw::CloudSpec cloud) {
        written = writeProject(dir, {std::move(cloud)});
        project = quelmar::openProject(dir / "Site.qlm");
        cloud_ = quelmar::listClouds(project).at(0);
    }
    TempDir dir;
    qw::WrittenProject written;
    quelmar::Project project;
    quelmar::Cloud cloud_;
};

// 100 points in chunks of 10 make ten chunks. The given edits replace the spec's only when there
// are some.
qw::CloudSpec tenByTen(std::vector<qw::OperationRow> ops = {}) {
    qw::CloudSpec cloud = qw::cloudOf(qw::cloudId(5), "A", distinctPoints(100)); // z = i % 10
    cloud.chunkPoints = 10;
    if (!ops.empty())
        cloud.pointOps = std::move(ops);
    return cloud;
}

// One batch per chunk, ten in all, holding the stored points.
TEST_F(VisitFixture, NeutralAppearanceDeliversStoredPointsChunkByChunk) {
    write(tenByTen());
    const auto batches = visitBatches(project, cloud_);
    ASSERT_EQ(batches.size(), 10u);
    expectSamePoints(flatten(batches), distinctPoints(100));

    // With the appearance disabled, mode 9 and gamma 3 change nothing.
    PointExportAppearance off = mode(9); // disabled appearance changes nothing
    off.enabled = false;
    off.gamma = 3;
    expectSamePoints(flatten(visitBatches(project, cloud_, off)), distinctPoints(100));
}

// Without a reference box, elevation is measured over the cloud's own bounds, z from 0 to 9.
TEST_F(VisitFixture, DisplayColoursUseTheCloudBoundsOrTheReferenceBox) {
    write(tenByTen());
    const std::vector<Point> stored = distinctPoints(100);
    const std::vector<Point> byCloud = flatten(visitBatches(project, cloud_, mode(2)));
    PointExportAppearance boxed = mode(2);
    // The reference box runs from z 100 to 200, so every point lies below it and shows the ramp's
    // bottom.
    boxed.referenceBox = Box{0, 0, 100, 1, 1, 200};
    const std::vector<Point> byBox = flatten(visitBatches(project, cloud_, boxed));
    ASSERT_EQ(byCloud.size(), 100u);
    ASSERT_EQ(byBox.size(), 100u);
    const Box cloudBox{cloud_.minx, cloud_.miny, cloud_.minz, cloud_.maxx, cloud_.maxy, cloud_.maxz};
    for (std::size_t i = 0; i < stored.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(byCloud[i].color, quelmar::displayColor(stored[i], cloudBox, mode(2)));
        EXPECT_EQ(rgbOf(byBox[i].color), (Rgb{0, 0, 255})); // every point below the reference box
        EXPECT_EQ(byCloud[i].color >> 24, stored[i].color >> 24);
        EXPECT_EQ(byCloud[i].x, stored[i].x);
        EXPECT_EQ(byCloud[i].intensity, stored[i].intensity);
        EXPECT_EQ(byCloud[i].time, stored[i].time);
    }
    EXPECT_EQ(rgbOf(byCloud[0].color), (Rgb{0, 0, 255}));   // z = 0, the cloud's bottom
    EXPECT_EQ(rgbOf(byCloud[9].color), (Rgb{255, 0, 0}));   // z = 9, its top
}

TEST_F(VisitFixture, EditsAreAppliedBeforeTheColours) {
    // Drop x in 10..19 (a whole chunk), move everything up by 100, paint x < 5 white.
    write(tenByTen({qw::boxRemove({9.5, -1e9, -1e9}, {19.5, 1e9, 1e9}),
                    qw::rigidTransform({1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 100}),
                    qw::boxPaint({-1, -1e9, -1e9}, {4.5, 1e9, 1e9}, qw::rgba(255, 255, 255))}));
    // 100 − 10 removed = 90 points, and the lowest z is 0 + 100 after the translation.
    EXPECT_EQ(cloud_.count, 90u);
    EXPECT_EQ(cloud_.minz, 100);
    const auto batches = visitBatches(project, cloud_, mode(0));
    ASSERT_EQ(batches.size(), 10u);
    EXPECT_TRUE(batches[1].empty());
    const std::vector<Point> all = flatten(batches);
    ASSERT_EQ(all.size(), 90u);
    // Point 3 (x = 3, z = 3) is moved to 103 and, since x < 4.5, painted white with its alpha
    // kept. Point 5 lies outside the paint box and keeps its stored colour.
    EXPECT_EQ(all[3].z, 103);
    EXPECT_EQ(rgbOf(all[3].color), (Rgb{255, 255, 255}));
    EXPECT_EQ(all[3].color >> 24, distinctPoints(4)[3].color >> 24);
    EXPECT_EQ(all[5].color, distinctPoints(6)[5].color);

    // Heat puts the bottom at black, and invert turns it into white.
    PointExportAppearance heat = mode(7);
    heat.invert = true;
    const auto recoloured = visitBatches(project, cloud_, heat);
    EXPECT_TRUE(recoloured[1].empty());
    EXPECT_EQ(rgbOf(flatten(recoloured)[0].color), (Rgb{255, 255, 255})); // bottom: black, inverted
}

// Counts start at 7 and 9 and must still be 7 and 9 after the visit.
TEST_F(VisitFixture, LeavesTheCallersCountersAlone) {
    write(tenByTen());
    quelmar::Progress progress;
    progress.done = 7;
    progress.total = 9;
    std::size_t points = 0;
    quelmar::visitCloudExportPoints(project, cloud_, mode(6), progress,
                                    [&](std::span<const Point> batch) { points += batch.size(); });
    EXPECT_EQ(points, 100u);
    EXPECT_EQ(progress.done.load(), 7u);
    EXPECT_EQ(progress.total.load(), 9u);
}

// The first visit is cancelled after one batch.
TEST_F(VisitFixture, StopRequestsEndTheVisit) {
    write(tenByTen());
    std::stop_source stop;
    quelmar::Progress progress;
    progress.stopToken = stop.get_token();
    std::size_t batches = 0;
    const auto count = [&](std::span<const Point>) {
        ++batches;
        stop.request_stop();
    };
    EXPECT_THROW(quelmar::visitCloudExportPoints(project, cloud_, {}, progress, count), quelmar::Cancelled);
    EXPECT_EQ(batches, 1u);
    // The stop is still requested, so the second visit throws before delivering anything and the
    // count stays at 1, with done untouched.
    EXPECT_THROW(quelmar::visitCloudExportPoints(project, cloud_, mode(3), progress, count), quelmar::Cancelled);
    EXPECT_EQ(batches, 1u);
    EXPECT_EQ(progress.done.load(), 0u);
}

// The consumer's own exception type comes through, after a single call.
TEST_F(VisitFixture, FailuresPassThroughUnchanged) {
    write(tenByTen());
    struct Stop : std::exception {};
    quelmar::Progress progress;
    std::size_t calls = 0;
    EXPECT_THROW(quelmar::visitCloudExportPoints(project, cloud_, mode(1), progress,
                                                 [&](std::span<const Point>) {
                                                     ++calls;
                                                     throw Stop();
                                                 }),
                 Stop);
    EXPECT_EQ(calls, 1u);

    quelmar::Cloud renamed = cloud_;
    renamed.id = "not-an-id";
    EXPECT_EQ(errorOf([&] { visitBatches(project, renamed); }), "Invalid cloud identifier");

    const fs::path chunk = written.clouds[0].directory / "points/c000003.qpc";
    // Chunk 3 is cut to the magic and a count, with no length, so it fails as a truncated record.
    testing_support::writeFile(chunk, "QPC1\x01\x00\x00\x00");
    EXPECT_EQ(errorOf([&] { visitBatches(project, cloud_); }), "Truncated binary record");
    // An index version of 9 makes the visit fail as an unsupported format.
    sql(written.clouds[0].directory / "index.sqlite", "PRAGMA user_version=9");
    EXPECT_EQ(errorOf([&] { visitBatches(project, cloud_); }), "Unsupported cloud format");
}

// Chunks of several thousand points, cut, moved and painted by every kind of edit, each of which
// passes and fails points all through every chunk: every batch must hold exactly its chunk's
// points that survive the edits one by one, in order, each with its displayed colour.
TEST_F(VisitFixture, BatchesAreTheirPointsEditedAndColouredOneByOne) {
    // 7,000 points in chunks of 3,000 give chunks of 3,000, 3,000 and 1,000 points.
    constexpr std::size_t kChunk = 3000;
    std::vector<Point> stored = distinctPoints(7000); // two whole chunks and a short one
    std::uint64_t state = 12345;
    // A linear congruential step from a fixed seed, so the points are the same on every run.
    const auto next = [&state](double range) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<double>(state >> 11) / 9007199254740992.0 * range;
    };
    // The points spread over x and y from 0 to 100 and z from 0 to 10, so each edit both keeps and
    // drops points in every chunk.
    for (Point& p : stored) {
        p.x = next(100);
        p.y = next(100);
        p.z = next(10);
    }
    qw::CloudSpec cloud = qw::cloudOf(qw::cloudId(5), "A", stored);
    cloud.chunkPoints = kChunk;
    cloud.pointOps = std::vector{
        qw::slabCrop({50, 50, 5}, {0, 0, 1}, 8),    // drops z below 1 and above 9
        qw::boxRemove({10, 10, -1}, {30, 90, 11}), // a band across x
        qw::spherePaint({60, 40, 5}, 25, qw::rgba(250, 10, 10)),
        qw::rotationAboutZ(0.3, {1000, 2000, 0}),
        qw::boxKeep({-1e9, -1e9, 2}, {1e9, 1e9, 8}), // after the move: only z counts
        qw::boxPaint({-1e9, -1e9, 3}, {1e9, 1e9, 4}, qw::rgba(0, 0, 255)),
    };
    write(cloud);
    // The edits are read back as stored, so the expected points go through exactly what the visit
    // applies.
    const std::vector<quelmar::PointOperation> operations = quelmar::loadPointOperations(written.clouds[0].directory);
    ASSERT_EQ(operations.size(), 6u);
    const Box bounds{cloud_.minx, cloud_.miny, cloud_.minz, cloud_.maxx, cloud_.maxy, cloud_.maxz};

    PointExportAppearance viridis = mode(6);
    viridis.gamma = 2.2f;
    for (const PointExportAppearance& look : {mode(0), viridis}) {
        SCOPED_TRACE(look.colorMode);
        // Each stored point goes through all six edits in order. Dropped points are skipped, the
        // colour is computed from the cloud bounds unless the mode is 0, and i / kChunk picks the
        // chunk it belongs to.
        std::vector<std::vector<Point>> expected(3);
        for (std::size_t i = 0; i < stored.size(); ++i) {
            Point p = stored[i];
            if (!quelmar::applyPointOperations(p, operations))
                continue;
            if (look.colorMode != 0)
                p.color = quelmar::displayColor(p, bounds, look);
            expected[i / kChunk].push_back(p);
        }
        const auto batches = visitBatches(project, cloud_, look);
        ASSERT_EQ(batches.size(), expected.size());
        for (std::size_t b = 0; b < batches.size(); ++b) {
            SCOPED_TRACE(b);
            const std::size_t chunkPoints = std::min(kChunk, stored.size() - b * kChunk);
            // A chunk must keep between a quarter and three quarters of its points. For the last
            // chunk of 1,000 that is between 250 and 750.
            EXPECT_GT(expected[b].size(), chunkPoints / 4); // the edits cut through every chunk
            EXPECT_LT(expected[b].size(), chunkPoints * 3 / 4);
            expectSamePoints(batches[b], expected[b]);
        }
    }
}

// A large cloud with edits, visited with every chunk decoded on the calling thread and with a
// second thread decoding ahead: the batches must be the same, bit for bit, for every appearance.
TEST(VisitThreads, ASecondThreadDeliversExactlyWhatOneThreadDoes) {
    // 300,000 points in chunks of 3,000 give 100 batches. Each look is visited with 0 workers and
    // with 1, the last argument.
    TempDir dir;
    qw::CloudSpec cloud = qw::generatedCloud(qw::cloudId(3), "Large", qw::generator(300'000, {0, 0, 0}, {80, 60, 12}));
    cloud.chunkPoints = 3000;
    cloud.pointOps = std::vector{qw::rotationAboutZ(0.3, {1000, 2000, 0}),
                                 qw::boxRemove({990, 1990, -1}, {1010, 2010, 4}),
                                 qw::spherePaint({1020, 2030, 6}, 9, qw::rgba(250, 10, 10))};
    writeProject(dir, {cloud});
    quelmar::Project project = quelmar::openProject(dir / "Site.qlm");
    const quelmar::Cloud large = quelmar::listClouds(project).at(0);

    PointExportAppearance viridis = mode(6);
    viridis.gamma = 2.2f;
    PointExportAppearance intensity = mode(1);
    intensity.invert = true;
    intensity.contrast = 1.4f;
    const PointExportAppearance looks[] = {mode(0), viridis, intensity, mode(3)};
    for (const PointExportAppearance& look : looks) {
        SCOPED_TRACE(look.colorMode);
        std::vector<std::vector<Point>> byThreads[2];
        for (std::size_t workers : {0, 1}) {
            quelmar::Progress progress;
            quelmar::visitCloudExportPoints(project, large, look, progress, [&](std::span<const Point> batch) {
                byThreads[workers].emplace_back(batch.begin(), batch.end());
            }, workers);
        }
        ASSERT_EQ(byThreads[0].size(), 100u);
        ASSERT_EQ(byThreads[1].size(), byThreads[0].size());
        std::size_t points = 0, differing = 0;
        for (std::size_t i = 0; i < byThreads[0].size(); ++i) {
            const std::vector<Point>& one = byThreads[0][i];
            const std::vector<Point>& two = byThreads[1][i];
            ASSERT_EQ(two.size(), one.size()) << "batch " << i;
            // memcmp compares every byte of each pair of batches, padding included, so the two
            // runs must match bit for bit.
            differing += !one.empty() && std::memcmp(one.data(), two.data(), one.size() * sizeof(Point)) != 0;
            points += one.size();
        }
        EXPECT_EQ(points, large.count);
        EXPECT_EQ(differing, 0u);
    }
}

// ---- edit state ----

TEST_F(VisitFixture, EditStateFollowsEditsButNotReopening) {
    // The state must be the same for the same project opened a second time.
    write(tenByTen({qw::boxKeep({-1, -1, -1}, {1000, 1000, 1000})}));
    const nlohmann::json before = quelmar::cloudEditState(project, cloud_);
    {
        quelmar::Project reopened = quelmar::openProject(dir / "Site.qlm");
        EXPECT_EQ(quelmar::cloudEditState(reopened, quelmar::listClouds(reopened).at(0)), before);
    }

    // A paint keeps count and bounds, so only the edit state can tell.
    const qw::WrittenCloud painted =
        qw::appendPointOperation(dir / "Site.qlm", cloud_.id, qw::spherePaint({5, 10, 5}, 3, qw::rgba(1, 2, 3)));
    // The appended paint leaves count and bounds as they were, yet the state now lists two edits.
    const quelmar::Cloud after = quelmar::listClouds(project).at(0);
    EXPECT_EQ(after.count, cloud_.count);
    EXPECT_EQ(after.maxx, cloud_.maxx);
    EXPECT_EQ(painted.count, cloud_.count);
    const nlohmann::json paintedState = quelmar::cloudEditState(project, after);
    EXPECT_NE(paintedState, before);
    EXPECT_EQ(paintedState["point_ops"].size(), 2u);

    // Changing the chunk list changes it too.
    const fs::path index = written.clouds[0].directory / "index.sqlite";
    // Turning chunk 4's row into a sample row changes the state while the edits stay the same. The
    // dump stays under 2,000 characters, so the chunk rows are summarised rather than copied.
    sql(index, "UPDATE chunks SET sample=1 WHERE file='points/c000004.qpc'");
    const nlohmann::json chunksChanged = quelmar::cloudEditState(project, after);
    EXPECT_NE(chunksChanged, paintedState);
    EXPECT_EQ(chunksChanged["point_ops"], paintedState["point_ops"]);
    EXPECT_LT(chunksChanged.dump().size(), 2000u); // metadata only: a digest of the chunk rows
}

// Changing one column of the stored selection must change the state.
TEST_F(VisitFixture, EditStateCoversSelections) {
    qw::CloudSpec cloud = tenByTen();
    cloud.pointSelections = std::vector{qw::boxKeep({0, 0, 0}, {50, 100, 9})};
    write(cloud);
    const nlohmann::json before = quelmar::cloudEditState(project, cloud_);
    EXPECT_EQ(before["point_selections"].size(), 1u);
    sql(written.clouds[0].directory / "index.sqlite", "UPDATE point_selections SET p11=40");
    EXPECT_NE(quelmar::cloudEditState(project, cloud_), before);
}

// The transfer cache keys a cloud by this state: the state of an ordinary project stays what it
// has always been, so that clouds cached before are still found.
TEST_F(VisitFixture, EditStateOfAnOrdinaryProjectIsUnchanged) {
    write(tenByTen({qw::boxKeep({-1, -1, -1}, {1000, 1000, 1000}), qw::spherePaint({5, 10, 5}, 3, qw::rgba(1, 2, 3))}));
    // The whole dump is compared as text, so any change to key order, number formatting or the
    // summary of the chunk rows makes this fail.
    EXPECT_EQ(quelmar::cloudEditState(project, cloud_).dump(),
              R"({"chunks":{"rows":16,"sha256":"7844a1ee68fe6184b4e9f1ffe93adddddf9e2c735066ee26a70c6ed474bbd2ad"},)"
              R"("point_ops":[[2,0.0,0.0,0.0,0.0,0.0,0.0,0.0,-1.0,-1.0,-1.0,1000.0,1000.0,1000.0],)"
              R"([5,5.0,10.0,5.0,3.0,197121.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]],"user_version":4})");
}

// Whatever a column holds, the state can be written down, and two different contents give two
// different states: bytes that are not UTF-8, a BLOB beside a TEXT of the same bytes, an infinite
// REAL beside NULL. Each value goes in a recorded edit's column and in a chunk row.
TEST_F(VisitFixture, EditStateTellsEveryStoredValueApart) {
    // Each value is written over the one before in row 1, first in an edit's p12 column and then
    // in a chunk's sample column.
    write(tenByTen({qw::boxKeep({-1, -1, -1}, {1000, 1000, 1000})}));
    const fs::path index = written.clouds[0].directory / "index.sqlite";
    const char* const values[] = {
        "NULL",     "''",        "X''",       "'A'",       "X'41'",     "CAST(X'FF' AS TEXT)", "X'FF'",
        "CAST(X'FE' AS TEXT)",   "X'FE'",     "'é'",       "X'C3A9'",   "CAST(X'C3' AS TEXT)",
        "9e999",    "-9e999",    "0",         "0.5",       "'Inf'",     "'{\"blob\":\"41\"}'",
    };
    // A chunk's columns are NOT NULL.
    for (const char* where : {"point_ops SET p12=", "chunks SET sample="}) {
        std::vector<std::string> states;
        for (const char* value : values) {
            if (std::string_view(where).starts_with("chunks") && std::string_view(value) == "NULL")
                continue;
            SCOPED_TRACE(std::string(where) + value);
            // Every state must dump without throwing and differ from each state seen before it in
            // the same column.
            sql(index, std::string("UPDATE ") + where + value + " WHERE rowid=1");
            std::string text;
            EXPECT_NO_THROW(text = quelmar::cloudEditState(project, cloud_).dump());
            EXPECT_EQ(std::count(states.begin(), states.end(), text), 0) << text.substr(0, 200);
            states.push_back(text);
        }
    }
}

} // namespace
