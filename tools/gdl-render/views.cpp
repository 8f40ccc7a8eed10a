// The floor plan and the axonometric view: each frames an extent, maps project coordinates to
// pixels, and draws points over one another by depth so that what is nearer the eye stays on top.
#include "detail/canvas.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace gdl_render {

namespace {

constexpr int kDrawingSize = 760; // pixels across the longer side of the framed extent
constexpr int kMargin = 40;
constexpr int kCaptionHeight = 56;
constexpr int kScaleBarHeight = 80;
constexpr int kMinimumWidth = 480;
constexpr int kSplat = 1; // a point covers (2 * kSplat + 1) pixels square
constexpr double kMinimumSpan = 1.0; // metres framed around a single point
constexpr Rgb kInk{40, 40, 40};
constexpr Rgb kFrameLine{170, 170, 170};

// Far outside any picture, yet safe to convert: what lies beyond is simply not drawn.
int pixelCoordinate(double value) {
    return static_cast<int>(std::floor(std::clamp(value, -1e6, 1e6)));
}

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
    explicit DepthCanvas(Image& image)
        : image_(image), depth_(static_cast<std::size_t>(image.width) * image.height,
                                -std::numeric_limits<double>::infinity()) {}

    void splat(Pixel centre, double nearness, Rgb colour) {
        for (int y = centre.y - kSplat; y <= centre.y + kSplat; ++y)
            for (int x = centre.x - kSplat; x <= centre.x + kSplat; ++x) {
                if (x < 0 || y < 0 || x >= image_.width || y >= image_.height)
                    continue;
                double& depth = depth_[static_cast<std::size_t>(y) * image_.width + x];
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

std::string metresText(double metres) {
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), metres, std::chars_format::fixed);
    return std::string(buffer.data(), result.ptr) + " M";
}

// The longest of 1, 2 or 5 times a power of ten that is at most the given length.
double roundLength(double metres) {
    const double power = std::pow(10.0, std::floor(std::log10(metres)));
    for (double step : {5.0, 2.0, 1.0})
        if (step * power <= metres)
            return step * power;
    return power;
}

void drawScaleBar(Image& image, double pixelsPerMetre) {
    const double length = roundLength((image.width - 2 * kMargin) * 0.3 / pixelsPerMetre);
    const int barWidth = std::max(2, static_cast<int>(std::lround(length * pixelsPerMetre)));
    const int left = kMargin;
    const int top = image.height - kScaleBarHeight + 24;
    detail::fillRectangle(image, left, top, barWidth, 10, kInk);
    detail::fillRectangle(image, left + barWidth / 4, top + 2, barWidth / 4, 6, kBackground);
    detail::fillRectangle(image, left + barWidth * 3 / 4, top + 2, barWidth - barWidth * 3 / 4 - 2, 6, kBackground);
    detail::drawText(image, left - 4, top + 18, "0", kInk, 2);
    const std::string label = metresText(length);
    detail::drawText(image, left + barWidth - detail::textWidth(label, 2) / 2, top + 18, label, kInk, 2);
}

void drawCaption(Image& image, std::string_view caption) {
    detail::drawText(image, kMargin / 2, 16, caption, kInk, 2);
}

// Seen from the south-west, 30 degrees above the horizon: right, up and towards the eye.
constexpr double kHalfRoot2 = 0.70710678118654752;
constexpr double kCos30 = 0.86602540378443865;
constexpr std::array<double, 3> kRight{kHalfRoot2, -kHalfRoot2, 0};
constexpr std::array<double, 3> kUp{0.5 * kHalfRoot2, 0.5 * kHalfRoot2, kCos30};
constexpr std::array<double, 3> kTowardsEye{-kCos30 * kHalfRoot2, -kCos30 * kHalfRoot2, 0.5};

double along(const std::array<double, 3>& axis, double x, double y, double z) {
    return axis[0] * x + axis[1] * y + axis[2] * z;
}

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
    return ViewLayout(left, right, bottom, top, kMargin);
}

} // namespace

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

ViewLayout::ViewLayout(double left, double right, double bottom, double top, int bandBelow)
    : left_(left), top_(top) {
    const double across = right - left;
    const double up = top - bottom;
    pixelsPerMetre_ = kDrawingSize / std::max(across, up);
    width_ = std::max(kMinimumWidth, 2 * kMargin + static_cast<int>(std::ceil(across * pixelsPerMetre_)));
    height_ = kCaptionHeight + bandBelow + static_cast<int>(std::ceil(up * pixelsPerMetre_));
    offsetX_ = (width_ - across * pixelsPerMetre_) / 2;
}

Pixel ViewLayout::pixelAt(double across, double up) const {
    return {pixelCoordinate(offsetX_ + (across - left_) * pixelsPerMetre_),
            pixelCoordinate(kCaptionHeight + (top_ - up) * pixelsPerMetre_)};
}

PlanView::PlanView(const Extent& frame)
    : frame_(framed(frame)), layout_(frame_.minX, frame_.maxX, frame_.minY, frame_.maxY, kScaleBarHeight) {}

Image PlanView::draw(std::span<const ModelPoint> points, std::string_view caption) const {
    Image image = detail::blankImage(width(), height());
    const Pixel low = pixelOf(frame_.minX, frame_.minY), high = pixelOf(frame_.maxX, frame_.maxY);
    detail::drawLine(image, {low.x, low.y}, {high.x, low.y}, kFrameLine, 4);
    detail::drawLine(image, {high.x, low.y}, {high.x, high.y}, kFrameLine, 4);
    detail::drawLine(image, {high.x, high.y}, {low.x, high.y}, kFrameLine, 4);
    detail::drawLine(image, {low.x, high.y}, {low.x, low.y}, kFrameLine, 4);
    DepthCanvas canvas(image);
    for (const ModelPoint& p : points)
        canvas.splat(pixelOf(p.x, p.y), p.z, {p.red, p.green, p.blue});
    drawCaption(image, caption);
    drawScaleBar(image, layout_.pixelsPerMetre());
    return image;
}

AxonometricView::AxonometricView(const Extent& frame)
    : frame_(framed(frame)), layout_(axonometricLayout(frame_)) {}

Pixel AxonometricView::pixelOf(double x, double y, double z) const {
    return layout_.pixelAt(along(kRight, x, y, z), along(kUp, x, y, z));
}

Image AxonometricView::draw(std::span<const ModelPoint> points, std::string_view caption) const {
    Image image = detail::blankImage(width(), height());
    const auto corners = cornersOf(frame_);
    for (int a = 0; a < 8; ++a)
        for (int bit : {1, 2, 4})
            if (!(a & bit)) {
                const auto& [ax, ay, az] = corners[a];
                const auto& [bx, by, bz] = corners[a | bit];
                detail::drawLine(image, pixelOf(ax, ay, az), pixelOf(bx, by, bz), kFrameLine, 4);
            }
    DepthCanvas canvas(image);
    for (const ModelPoint& p : points)
        canvas.splat(pixelOf(p.x, p.y, p.z), along(kTowardsEye, p.x, p.y, p.z), {p.red, p.green, p.blue});
    drawCaption(image, caption);
    return image;
}

} // namespace gdl_render
