// How points become pixels: density splats that close a thin scan without smearing a dense one,
// the depth cue of the 3D view, and the contact sheet that puts views side by side.
#include "gdl_render.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using gdl_render::Image;
using gdl_render::kBackground;
using gdl_render::ModelPoint;
using gdl_render::Pixel;
using gdl_render::PlanView;
using gdl_render::Rgb;

// A square of points spaced `step` metres apart over (2, 2) to (6, 6), at height 1.
std::vector<ModelPoint> squareOfPoints(double step) {
    std::vector<ModelPoint> points;
    for (double x = 2; x <= 6 + 1e-9; x += step)
        for (double y = 2; y <= 6 + 1e-9; y += step)
            points.push_back({x, y, 1, 200, 60, 60});
    return points;
}

constexpr gdl_render::Extent kFrame{0, 0, 0, 8, 8, 2, false};

// The share of the pixels inside the square (a margin of 3 pixels left out) that are drawn.
double coveredShare(const Image& image, const PlanView& view) {
    const Pixel low = view.pixelOf(2, 2), high = view.pixelOf(6, 6);
    int drawn = 0, all = 0;
    for (int y = high.y + 3; y <= low.y - 3; ++y)
        for (int x = low.x + 3; x <= high.x - 3; ++x) {
            ++all;
            drawn += image.at(x, y) != kBackground ? 1 : 0;
        }
    return static_cast<double>(drawn) / all;
}

TEST(PointStyle, SplatsCloseAThinScanThatPlainPointsLeaveOpen) {
    const PlanView view(kFrame);
    // About 6 pixels between points: a plain point covers 3 by 3 of them.
    const double step = 6.0 / (view.pixelOf(1, 0).x - view.pixelOf(0, 0).x);
    const std::vector<ModelPoint> points = squareOfPoints(step);
    EXPECT_LT(coveredShare(view.draw(points, "plain"), view), 0.4);
    EXPECT_EQ(coveredShare(view.draw(points, "splats", {true}), view), 1.0);
}

TEST(PointStyle, SplatsKeepADenseScanSharp) {
    // A wall 0.3 m thick scanned densely: its band stays as wide as it is, give or take a pixel.
    const PlanView view(kFrame);
    std::vector<ModelPoint> wall;
    for (double x = 2; x <= 6; x += 0.005)
        for (double y = 4; y <= 4.3 + 1e-9; y += 0.005)
            wall.push_back({x, y, 1, 200, 200, 200});
    const Image image = view.draw(wall, "wall", {true});
    const int column = view.pixelOf(4, 0).x;
    int drawn = 0;
    for (int y = 0; y < image.height; ++y)
        drawn += image.at(column, y) != kBackground ? 1 : 0;
    const double thickness = (view.pixelOf(0, 4).y - view.pixelOf(0, 4.3).y);
    EXPECT_LE(drawn, thickness + 2);
    EXPECT_GE(drawn, thickness - 1);
    // What the cut meets is inked darker than its colour.
    const Pixel middle = view.pixelOf(4, 4.15);
    EXPECT_LT(image.at(middle.x, middle.y).red, 200);
}

// A plan framed on part of the points draws that part across the drawing, and nothing of the rest
// spills into the margins, the caption or the scale bar.
TEST(PlanFrame, PointsBeyondTheFrameAreNotDrawn) {
    const std::vector<ModelPoint> points = squareOfPoints(0.005);
    const PlanView whole(kFrame), part({3, 3, 0, 5, 5, 2, false});
    const Image empty = part.draw({}, "part");
    for (const bool splats : {false, true}) {
        SCOPED_TRACE(splats);
        const Image image = part.draw(points, "part", {splats});
        ASSERT_EQ(image.width, empty.width);
        // The frame is drawn with a narrow margin of its own: nothing beyond 0.1 m of it is drawn,
        // and all within it is.
        const Pixel low = part.pixelOf(3, 3), high = part.pixelOf(5, 5);
        const Pixel lowest = part.pixelOf(2.9, 2.9), highest = part.pixelOf(5.1, 5.1);
        int inside = 0, outside = 0;
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x) {
                if (image.at(x, y) == empty.at(x, y))
                    continue;
                inside += x >= low.x && x <= high.x && y >= high.y && y <= low.y;
                outside += x < lowest.x || x > highest.x || y < highest.y || y > lowest.y;
            }
        EXPECT_EQ(outside, 0);
        EXPECT_GT(inside, (high.x - low.x) * (low.y - high.y) * 9 / 10);
        // The part is drawn larger than in the whole plan.
        EXPECT_GT(high.x - low.x, 3 * (whole.pixelOf(5, 5).x - whole.pixelOf(3, 3).x) / 2);
    }
}

TEST(PointStyle, The3DViewDarkensWhatIsFartherFromTheEye) {
    // Two dense patches of one colour, one at the near (south-west) corner, one at the far one.
    std::vector<ModelPoint> points;
    for (const double corner : {0.0, 7.0})
        for (double x = 0; x <= 1; x += 0.01)
            for (double y = 0; y <= 1; y += 0.01)
                points.push_back({corner + x, corner + y, 0, 200, 200, 200});
    const gdl_render::AxonometricView view(gdl_render::Extent::of(points));
    const Pixel nearPatch = view.pixelOf(0.5, 0.5, 0), farPatch = view.pixelOf(7.5, 7.5, 0);

    const Image plain = view.draw(points, "plain");
    EXPECT_EQ(plain.at(nearPatch.x, nearPatch.y), (Rgb{200, 200, 200}));
    EXPECT_EQ(plain.at(farPatch.x, farPatch.y), (Rgb{200, 200, 200}));

    const Image shaded = view.draw(points, "shaded", {true});
    const int nearRed = shaded.at(nearPatch.x, nearPatch.y).red, farRed = shaded.at(farPatch.x, farPatch.y).red;
    EXPECT_GT(nearRed, farRed + 40);
    EXPECT_GT(farRed, 60) << "the far side stays visible";
}

Image filled(int width, int height, Rgb colour) {
    Image image{width, height, {}};
    for (int i = 0; i < width * height; ++i)
        image.rgb.insert(image.rgb.end(), {colour.red, colour.green, colour.blue});
    return image;
}

TEST(ContactSheet, PutsThePicturesSideBySideScaledToOneWidth) {
    const std::vector<Image> pictures = {filled(800, 400, {200, 0, 0}), filled(400, 600, {0, 0, 200})};
    const std::vector<std::string> captions = {"first", "second"};
    const Image sheet = gdl_render::contactSheet(pictures, captions, "title", 200);
    EXPECT_EQ(sheet.width, 16 + 200 + 16 + 200 + 16);
    // Panels start below the title and their captions; the second is as tall as it is scaled.
    const int top = sheet.height - 16 - 300;
    EXPECT_EQ(sheet.at(16 + 100, top + 50), (Rgb{200, 0, 0}));
    EXPECT_EQ(sheet.at(16 + 100, top + 150), kBackground) << "the first panel is 100 pixels tall";
    EXPECT_EQ(sheet.at(232 + 100, top + 299), (Rgb{0, 0, 200}));
    EXPECT_EQ(sheet.at(232 - 8, top + 50), kBackground) << "a gap between the panels";
    EXPECT_THROW(gdl_render::contactSheet(pictures, std::vector<std::string>{"one"}, "title", 200),
                 std::invalid_argument);
}

TEST(ContactSheet, ScalingAveragesThePixelsANewPixelCovers) {
    Image stripes = filled(4, 2, {0, 0, 0});
    stripes.set(1, 0, {255, 255, 255});
    stripes.set(1, 1, {255, 255, 255});
    const Image half = gdl_render::scaledToWidth(stripes, 2);
    ASSERT_EQ(half.width, 2);
    ASSERT_EQ(half.height, 1);
    EXPECT_EQ(half.at(0, 0), (Rgb{128, 128, 128}));
    EXPECT_EQ(half.at(1, 0), (Rgb{0, 0, 0}));
}

} // namespace
