// The floor plan and the axonometric view: each frames an extent, maps project coordinates to
// pixels, and draws points over one another by depth so that what is nearer the eye stays on top.
#include "detail/canvas.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace gdl_render {

namespace {

constexpr int kDrawingSize = 760; // pixels across the longer side of the framed extent
constexpr int kMargin = 40;
constexpr int kCaptionHeight = 56;
// The height of the band under the plan's drawing that holds the scale bar.
constexpr int kScaleBarHeight = 80;
constexpr int kMinimumWidth = 480;
constexpr int kSplat = 1; // a plain point covers (2 * kSplat + 1) pixels square
constexpr int kDensityCell = 4; // pixels across a cell of the density count
constexpr int kLargestSplat = 3;
constexpr double kMinimumSpan = 1.0; // metres framed around a single point
constexpr Rgb kInk{40, 40, 40};
constexpr Rgb kFrameLine{170, 170, 170};

// Far outside any picture, yet safe to convert: what lies beyond is simply not drawn.
int pixelCoordinate(double value) {
    // Flooring puts -0.5 at pixel -1, so a point just left of the picture lies outside it rather
    // than in column 0.
    return static_cast<int>(std::floor(std::clamp(value, -1e6, 1e6)));
}

// An empty extent becomes a 1 m square around the origin at z = 0. Each axis then grows on both
// sides by half of its shortfall below 1 m plus 3 % of its span. For example, a span of 0 becomes
// 1 m, a span of 0.4 becomes 1.024 m and a span of 10 becomes 10.6 m.
Extent framed(Extent extent) {
    if (extent.empty)
        extent = {-0.5, -0.5, 0, 0.5, 0.5, 0, false};
    const auto widen = [](double& low, double& high) {
        const double grow = std::max(0.0, kMinimumSpan - (high - low)) / 2 + (high - low) * 0.03;
        low -= grow;
        high += grow;
    };
    widen(extent.minX, extent.maxX);
    widen(extent.minY, extent.maxY);
    widen(extent.minZ, extent.maxZ);
    return extent;
}

// A depth buffer beside the picture: a point is drawn where it is at least as near as what
// is already there.
class DepthCanvas {
public:
    // Depth starts at minus infinity, so the first point to reach a pixel always draws there.
    explicit DepthCanvas(Image& image)
        : image_(image), depth_(static_cast<std::size_t>(image.width) * image.height,
                                -std::numeric_limits<double>::infinity()) {}

    void splat(Pixel centre, int radius, double nearness, Rgb colour) {
        for (int y = centre.y - radius; y <= centre.y + radius; ++y)
            for (int x = centre.x - radius; x <= centre.x + radius; ++x) {
                if (x < 0 || y < 0 || x >= image_.width || y >= image_.height)
                    continue;
                double& depth = depth_[static_cast<std::size_t>(y) * image_.width + x];
                // Greater nearness means nearer the eye. With ">=", a later point of equal
                // nearness covers an earlier one.
                if (nearness >= depth) {
                    depth = nearness;
                    image_.set(x, y, colour);
                }
            }
    }

private:
    Image& image_;
    std::vector<double> depth_;
};

// How many points fall into each small cell of the picture; a point's splat covers about the
// spacing of the points around it, so that neighbours meet without smearing dense detail.
class DensityCount {
public:
    // Points whose pixels fall outside the picture are not counted.
    DensityCount(int width, int height, std::span<const Pixel> pixels)
        : columns_(width / kDensityCell + 1), rows_(height / kDensityCell + 1),
          counts_(static_cast<std::size_t>(columns_) * rows_, 0) {
        for (const Pixel& p : pixels)
            if (p.x >= 0 && p.y >= 0 && p.x < width && p.y < height)
                ++counts_[cellOf(p)];
    }

    // Sums the 5 × 5 cells around the point and spreads them over 25 cells of 16 pixels, 400
    // pixels². For example, 25 points give a spacing of 4 and a radius of round(2.2) = 2, a 5 × 5
    // square. A lone point gives a spacing of 20, so its radius is clamped to 3. 400 points give a
    // radius of 1. Near the picture's edge fewer cells exist but the area stays 400, so splats
    // there come out larger.
    int splatRadius(Pixel p) const {
        const int column = p.x / kDensityCell, row = p.y / kDensityCell;
        std::uint64_t around = 0;
        for (int r = std::max(0, row - 2); r <= std::min(rows_ - 1, row + 2); ++r)
            for (int c = std::max(0, column - 2); c <= std::min(columns_ - 1, column + 2); ++c)
                around += counts_[static_cast<std::size_t>(r) * columns_ + c];
        const double area = 25.0 * kDensityCell * kDensityCell;
        const double spacing = std::sqrt(area / static_cast<double>(std::max<std::uint64_t>(around, 1)));
        // A little over half the spacing, so that neighbours overlap where the count is uneven.
        return std::clamp(static_cast<int>(std::lround(spacing * 0.55)), 0, kLargestSplat);
    }

private:
    std::size_t cellOf(Pixel p) const {
        return static_cast<std::size_t>(p.y / kDensityCell) * columns_ + p.x / kDensityCell;
    }

    int columns_;
    int rows_;
    std::vector<std::uint32_t> counts_;
};

// Draws the points at their pixels: plain, or as density splats with an optional shade that
// takes the nearness (0 farthest, 1 nearest) of each point.
template <class PixelOf, class NearnessOf, class ShadeOf>
void drawPoints(Image& image, std::span<const ModelPoint> points, PointStyle style, PixelOf pixelOf,
                NearnessOf nearnessOf, ShadeOf shadeOf) {
    // The frame lines are drawn before the canvas exists and hold no depth, so points always draw
    // over them.
    DepthCanvas canvas(image);
    // The plain style draws 3 × 3 squares in each point's stored colour, without shading.
    if (!style.splats) {
        for (const ModelPoint& p : points)
            canvas.splat(pixelOf(p), kSplat, nearnessOf(p), {p.red, p.green, p.blue});
        return;
    }
    // All pixels are found first, so every cell's count is complete before any radius is asked
    // for.
    std::vector<Pixel> pixels;
    pixels.reserve(points.size());
    for (const ModelPoint& p : points)
        pixels.push_back(pixelOf(p));
    const DensityCount density(image.width, image.height, pixels);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const ModelPoint& p = points[i];
        const double nearness = nearnessOf(p);
        const double shade = shadeOf(nearness);
        // The shade scales each channel: for example, 200 at 0.6 becomes 120.
        const auto darken = [shade](std::uint8_t c) { return static_cast<std::uint8_t>(std::lround(c * shade)); };
        canvas.splat(pixels[i], density.splatRadius(pixels[i]), nearness, {darken(p.red), darken(p.green), darken(p.blue)});
    }
}

// Fixed notation gives the shortest form that reads back as the same value, so 2 becomes "2 M" and
// 0.5 becomes "0.5 M".
std::string metresText(double metres) {
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), metres, std::chars_format::fixed);
    return std::string(buffer.data(), result.ptr) + " M";
}

// The longest of 1, 2 or 5 times a power of ten that is at most the given length.
double roundLength(double metres) {
    // For example, 3.7 gives a power of 1 and a length of 2, while 0.8 gives a power of 0.1 and a
    // length of 0.5.
    const double power = std::pow(10.0, std::floor(std::log10(metres)));
    for (double step : {5.0, 2.0, 1.0})
        if (step * power <= metres)
            return step * power;
    return power;
}

void drawScaleBar(Image& image, double pixelsPerMetre) {
    // The bar aims at 30 % of the width inside the margins, rounded down to a round length. For
    // example, a width of 840 at 100 pixels a metre gives 228 px, which is 2.28 m, so the bar is 2
    // m, or 200 px.
    const double length = roundLength((image.width - 2 * kMargin) * 0.3 / pixelsPerMetre);
    const int barWidth = std::max(2, static_cast<int>(std::lround(length * pixelsPerMetre)));
    const int left = kMargin;
    const int top = image.height - kScaleBarHeight + 24;
    detail::fillRectangle(image, left, top, barWidth, 10, kInk);
    // Hollowing the second and fourth quarters leaves a bar of alternating solid and outlined
    // quarters.
    detail::fillRectangle(image, left + barWidth / 4, top + 2, barWidth / 4, 6, kBackground);
    detail::fillRectangle(image, left + barWidth * 3 / 4, top + 2, barWidth - barWidth * 3 / 4 - 2, 6, kBackground);
    detail::drawText(image, left - 4, top + 18, "0", kInk, 2);
    const std::string label = metresText(length);
    // The length label is centred under the bar's right end, and the "0" sits under its left end.
    detail::drawText(image, left + barWidth - detail::textWidth(label, 2) / 2, top + 18, label, kInk, 2);
}

void drawCaption(Image& image, std::string_view caption) {
    detail::drawText(image, kMargin / 2, 16, caption, kInk, 2);
}

// Seen from the south-west, 30 degrees above the horizon: right, up and towards the eye.
constexpr double kHalfRoot2 = 0.70710678118654752;
// The three axes are unit vectors at right angles to each other. The eye lies towards minus x and
// minus y, that is south-west, 30 degrees up.
constexpr double kCos30 = 0.86602540378443865;
constexpr std::array<double, 3> kRight{kHalfRoot2, -kHalfRoot2, 0};
constexpr std::array<double, 3> kUp{0.5 * kHalfRoot2, 0.5 * kHalfRoot2, kCos30};
constexpr std::array<double, 3> kTowardsEye{-kCos30 * kHalfRoot2, -kCos30 * kHalfRoot2, 0.5};

double along(const std::array<double, 3>& axis, double x, double y, double z) {
    return axis[0] * x + axis[1] * y + axis[2] * z;
}

// Bit 0 of the index picks x, bit 1 picks y and bit 2 picks z. Corner 0 is the minimum and corner
// 7 the maximum.
std::array<std::array<double, 3>, 8> cornersOf(const Extent& extent) {
    std::array<std::array<double, 3>, 8> corners{};
    for (int i = 0; i < 8; ++i)
        corners[i] = {i & 1 ? extent.maxX : extent.minX, i & 2 ? extent.maxY : extent.minY,
                      i & 4 ? extent.maxZ : extent.minZ};
    return corners;
}

// The axonometry's drawing spans the framed extent's corners as seen along the view.
ViewLayout axonometricLayout(const Extent& frame) {
    double left = std::numeric_limits<double>::infinity(), right = -std::numeric_limits<double>::infinity();
    double bottom = std::numeric_limits<double>::infinity(), top = -std::numeric_limits<double>::infinity();
    for (const auto& [x, y, z] : cornersOf(frame)) {
        left = std::min(left, along(kRight, x, y, z));
        right = std::max(right, along(kRight, x, y, z));
        top = std::max(top, along(kUp, x, y, z));
        bottom = std::min(bottom, along(kUp, x, y, z));
    }
    // The axonometry has no scale bar, so the band beneath it is only a margin.
    return ViewLayout(left, right, bottom, top, kMargin);
}

} // namespace

// Reading outside the picture throws, while set below silently clips. Drawing may overrun the
// picture; lookups may not.
Rgb Image::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height)
        throw std::out_of_range("Pixel outside the picture");
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[at], rgb[at + 1], rgb[at + 2]};
}

void Image::set(int x, int y, Rgb colour) {
    if (x < 0 || y < 0 || x >= width || y >= height)
        return;
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
    rgb[at] = colour.red;
    rgb[at + 1] = colour.green;
    rgb[at + 2] = colour.blue;
}

namespace detail {

Image blankImage(int width, int height) {
    Image image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    for (std::size_t i = 0; i < image.rgb.size(); i += 3) {
        image.rgb[i] = kBackground.red;
        image.rgb[i + 1] = kBackground.green;
        image.rgb[i + 2] = kBackground.blue;
    }
    return image;
}

void fillRectangle(Image& image, int left, int top, int width, int height, Rgb colour) {
    for (int y = top; y < top + height; ++y)
        for (int x = left; x < left + width; ++x)
            image.set(x, y, colour);
}

void drawLine(Image& image, Pixel from, Pixel to, Rgb colour, int dash) {
    // The step count is the larger of the x and y distances and at least 1, so a zero-length line
    // still sets its single pixel. With a dash length of 4, pixels 0 to 3 draw, 4 to 7 are
    // skipped, and so on.
    const int steps = std::max({std::abs(to.x - from.x), std::abs(to.y - from.y), 1});
    for (int i = 0; i <= steps; ++i) {
        if (dash > 0 && (i / dash) % 2 == 1)
            continue;
        const double t = static_cast<double>(i) / steps;
        image.set(static_cast<int>(std::lround(from.x + (to.x - from.x) * t)),
                  static_cast<int>(std::lround(from.y + (to.y - from.y) * t)), colour);
    }
}

} // namespace detail

// The longer side of the drawing is scaled to 760 px; both views pass framed extents, whose spans
// are never below 1 m. For example, a 10.6 × 5.3 m plan gives about 71.7 px/m, a width of 840, a
// height of 56 + 80 + 380 = 516, and an offset of 40. The width never drops below 480, and a
// narrower drawing is centred within it.
ViewLayout::ViewLayout(double left, double right, double bottom, double top, int bandBelow)
    : left_(left), top_(top) {
    const double across = right - left;
    const double up = top - bottom;
    pixelsPerMetre_ = kDrawingSize / std::max(across, up);
    width_ = std::max(kMinimumWidth, 2 * kMargin + static_cast<int>(std::ceil(across * pixelsPerMetre_)));
    height_ = kCaptionHeight + bandBelow + static_cast<int>(std::ceil(up * pixelsPerMetre_));
    offsetX_ = (width_ - across * pixelsPerMetre_) / 2;
}

// The up axis is flipped: top_ lands on the first row below the caption, and lower values land
// further down.
Pixel ViewLayout::pixelAt(double across, double up) const {
    return {pixelCoordinate(offsetX_ + (across - left_) * pixelsPerMetre_),
            pixelCoordinate(kCaptionHeight + (top_ - up) * pixelsPerMetre_)};
}

PlanView::PlanView(const Extent& frame)
    : frame_(framed(frame)), layout_(frame_.minX, frame_.maxX, frame_.minY, frame_.maxY, kScaleBarHeight) {}

Image PlanView::draw(std::span<const ModelPoint> points, std::string_view caption, PointStyle style) const {
    Image image = detail::blankImage(width(), height());
    // Since y grows downward in the picture, low is the frame's lower-left corner on screen and
    // high its upper-right. The frame is drawn dashed.
    const Pixel low = pixelOf(frame_.minX, frame_.minY), high = pixelOf(frame_.maxX, frame_.maxY);
    detail::drawLine(image, {low.x, low.y}, {high.x, low.y}, kFrameLine, 4);
    detail::drawLine(image, {high.x, low.y}, {high.x, high.y}, kFrameLine, 4);
    detail::drawLine(image, {high.x, high.y}, {low.x, high.y}, kFrameLine, 4);
    detail::drawLine(image, {low.x, high.y}, {low.x, low.y}, kFrameLine, 4);
    // A frame narrower than the drawing shows only what lies within it.
    std::vector<ModelPoint> framedPoints;
    const auto outside = [this](const ModelPoint& p) {
        return p.x < frame_.minX || p.x > frame_.maxX || p.y < frame_.minY || p.y > frame_.maxY;
    };
    // The points are copied only when some lie outside the frame; otherwise the caller's span is
    // drawn as it is.
    if (std::any_of(points.begin(), points.end(), outside)) {
        std::remove_copy_if(points.begin(), points.end(), std::back_inserter(framedPoints), outside);
        points = framedPoints;
    }
    // What the cut meets is drawn darker than it is, as a cut is inked, so that pale walls stand
    // out from the paper.
    drawPoints(
        image, points, style, [this](const ModelPoint& p) { return pixelOf(p.x, p.y); },
        [](const ModelPoint& p) { return p.z; }, [](double) { return 0.6; });
    drawCaption(image, caption);
    drawScaleBar(image, layout_.pixelsPerMetre());
    return image;
}

AxonometricView::AxonometricView(const Extent& frame)
    : frame_(framed(frame)), layout_(axonometricLayout(frame_)) {}

Pixel AxonometricView::pixelOf(double x, double y, double z) const {
    return layout_.pixelAt(along(kRight, x, y, z), along(kUp, x, y, z));
}

Image AxonometricView::draw(std::span<const ModelPoint> points, std::string_view caption, PointStyle style) const {
    Image image = detail::blankImage(width(), height());
    const auto corners = cornersOf(frame_);
    // Each corner is joined to the corner that differs from it in one bit. Counting from the
    // corner where that bit is 0 draws each of the 12 edges once.
    for (int a = 0; a < 8; ++a)
        for (int bit : {1, 2, 4})
            if (!(a & bit)) {
                const auto& [ax, ay, az] = corners[a];
                const auto& [bx, by, bz] = corners[a | bit];
                detail::drawLine(image, pixelOf(ax, ay, az), pixelOf(bx, by, bz), kFrameLine, 4);
            }
    // Depth cue: the far corner of the frame at 45 % of the colour, the near one at full colour.
    double nearest = -std::numeric_limits<double>::infinity(), farthest = std::numeric_limits<double>::infinity();
    for (const auto& [x, y, z] : corners) {
        nearest = std::max(nearest, along(kTowardsEye, x, y, z));
        farthest = std::min(farthest, along(kTowardsEye, x, y, z));
    }
    // The floor on the depth keeps the shade's division finite even for a frame that is flat along
    // the view.
    const double depth = std::max(nearest - farthest, 1e-9);
    drawPoints(
        image, points, style, [this](const ModelPoint& p) { return pixelOf(p.x, p.y, p.z); },
        [](const ModelPoint& p) { return along(kTowardsEye, p.x, p.y, p.z); },
        [=](double nearness) { return 0.45 + 0.55 * std::clamp((nearness - farthest) / depth, 0.0, 1.0); });
    drawCaption(image, caption);
    return image;
}

// Each new pixel averages a block of source pixels. Halving an 840-wide picture to 420 gives a
// step of 2, so each pixel averages a 2 × 2 block. The height keeps the aspect ratio and is at
// least 1.
Image scaledToWidth(const Image& image, int width) {
    if (image.width <= 0 || width <= 0)
        throw std::invalid_argument("Cannot scale an empty picture");
    const double step = static_cast<double>(image.width) / width;
    const int height = std::max(1, static_cast<int>(std::lround(image.height / step)));
    Image scaled = detail::blankImage(width, height);
    const auto span = [step](int i, int limit) {
        const int from = std::min(limit - 1, static_cast<int>(std::floor(i * step)));
        // Each block is at least one pixel, so when enlarging with a step of 0.5 every new pixel
        // copies a single source pixel.
        return std::pair{from, std::clamp(static_cast<int>(std::floor((i + 1) * step)), from + 1, limit)};
    };
    for (int y = 0; y < height; ++y) {
        const auto [top, bottom] = span(y, image.height);
        for (int x = 0; x < width; ++x) {
            const auto [left, right] = span(x, image.width);
            std::array<std::uint64_t, 3> sum{};
            for (int v = top; v < bottom; ++v)
                for (int u = left; u < right; ++u) {
                    const Rgb c = image.at(u, v);
                    sum[0] += c.red;
                    sum[1] += c.green;
                    sum[2] += c.blue;
                }
            const auto count = static_cast<std::uint64_t>((bottom - top) * (right - left));
            // The average is rounded to the nearest value: a total of 5 over 2 pixels gives (5 +
            // 1) / 2 = 3.
            const auto mean = [count](std::uint64_t total) { return static_cast<std::uint8_t>((total + count / 2) / count); };
            scaled.set(x, y, {mean(sum[0]), mean(sum[1]), mean(sum[2])});
        }
    }
    return scaled;
}

Image contactSheet(std::span<const Image> pictures, std::span<const std::string> captions, std::string_view title,
                   int panelWidth) {
    constexpr int kGap = 16, kTitleHeight = 52, kPanelCaptionHeight = 30;
    if (pictures.empty() || pictures.size() != captions.size())
        throw std::invalid_argument("A contact sheet needs one caption a picture");
    std::vector<Image> panels;
    int tallest = 0;
    for (const Image& picture : pictures) {
        panels.push_back(scaledToWidth(picture, panelWidth));
        tallest = std::max(tallest, panels.back().height);
    }
    const int count = static_cast<int>(panels.size());
    // Gaps run along both sides and between panels. For example, three panels 400 wide give 16 +
    // 1200 + 32 + 16 = 1264 pixels. The height fits the tallest panel.
    Image sheet = detail::blankImage(2 * kGap + count * panelWidth + (count - 1) * kGap,
                                     kTitleHeight + kPanelCaptionHeight + tallest + kGap);
    detail::drawText(sheet, kGap, 16, title, kInk, 3);
    for (int i = 0; i < count; ++i) {
        const int left = kGap + i * (panelWidth + kGap);
        detail::drawText(sheet, left, kTitleHeight + 4, captions[static_cast<std::size_t>(i)], kInk, 2);
        const Image& panel = panels[static_cast<std::size_t>(i)];
        // A panel shorter than the tallest leaves background beneath it.
        for (int y = 0; y < panel.height; ++y)
            for (int x = 0; x < panel.width; ++x)
                sheet.set(left + x, kTitleHeight + kPanelCaptionHeight + y, panel.at(x, y));
    }
    return sheet;
}

} // namespace gdl_render
