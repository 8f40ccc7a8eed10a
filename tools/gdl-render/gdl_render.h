// gdl-render: the host's side of a generated library part, for looking at it without Archicad.
// A script of the GDL subset the add-on writes is parsed once and evaluated for a view type, a
// story and a placement into the points the host would draw; the views turn those points into
// pictures that are written as PNG files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gdl_render {

// One drawn point in project coordinates (metres) with its stored colour.
struct ModelPoint {
    double x = 0;
    double y = 0;
    double z = 0;
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
};

// The values of GLOB_VIEW_TYPE the host sets while it builds a view.
enum class ViewType : int { FloorPlan = 2, Model3D = 3 };

// Where the object stands: its origin in the project and its rotation about the vertical.
struct Placement {
    double x = 0;
    double y = 0;
    double z = 0;     // SYMB_POS_Z: the home story's level plus the object's elevation
    double angle = 0; // radians, counter-clockwise seen from above
    bool mirrored = false;
};

struct Environment {
    ViewType view = ViewType::Model3D;
    double storyElevation = 0; // GLOB_CSTORY_ELEV: level of the story the view is built for
    Placement placement;
    std::map<std::string, double> parameters;          // the object's parameters by name
    std::vector<std::filesystem::path> libraryFolders; // searched in order for POINTCLOUD files
};

namespace detail {
struct Program;
}

// A parsed script. Anything outside the subset fails at parse time with "<title> line N: ...",
// so a generator change that this renderer does not understand is noticed at once.
class Script {
public:
    static Script parse(std::string_view text, std::string_view title);

    const detail::Program& program() const noexcept { return *program_; }

private:
    explicit Script(std::shared_ptr<const detail::Program> program) : program_(std::move(program)) {}
    std::shared_ptr<const detail::Program> program_;
};

// The points the 3D script draws for the environment's view type, placed in the project.
std::vector<ModelPoint> evaluateModel(const Script& script3D, const Environment& environment);

// The points the floor plan shows: the 2D script is run, and its PROJECT2 of the top view
// evaluates the 3D script with GLOB_VIEW_TYPE 2.
std::vector<ModelPoint> evaluateFloorPlan(const Script& script2D, const Script& script3D, Environment environment);

// The box around points; empty when there are none.
struct Extent {
    double minX = 0, minY = 0, minZ = 0;
    double maxX = 0, maxY = 0, maxZ = 0;
    bool empty = true;

    static Extent of(std::span<const ModelPoint> points);
};

struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr Rgb kBackground{250, 250, 247};

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb; // rows from the top, three bytes a pixel

    Rgb at(int x, int y) const;
    void set(int x, int y, Rgb colour);
};

struct Pixel {
    int x = 0;
    int y = 0;
};

// How points are drawn. Plain: each a small square of its own colour. Splats: each a square
// sized by how sparse the points are around it on the picture, so that a scan reads as closed
// surfaces where it is thin and keeps its detail where it is dense; a floor plan draws what its
// cut meets darker, as a cut is inked, and the 3D view darkens points with their distance from
// the eye.
struct PointStyle {
    bool splats = false;
};

// Where a view's drawing lies in its picture. The drawing is a plane measured in metres across
// and up from the view's own axes; it is scaled to a fixed size, centred across the picture and
// placed below the caption, with a band of the given height left free beneath it.
class ViewLayout {
public:
    ViewLayout(double left, double right, double bottom, double top, int bandBelow);
    Pixel pixelAt(double across, double up) const;
    double pixelsPerMetre() const noexcept { return pixelsPerMetre_; }
    int width() const noexcept { return width_; }
    int height() const noexcept { return height_; }

private:
    double left_ = 0;
    double top_ = 0;
    double pixelsPerMetre_ = 1;
    double offsetX_ = 0;
    int width_ = 0;
    int height_ = 0;
};

// The floor plan seen from above, north up, framed on an extent (normally the whole object's, so
// that plans with different cuts line up), with a scale bar in metres. Points beyond the frame
// are not drawn.
class PlanView {
public:
    explicit PlanView(const Extent& frame);
    Pixel pixelOf(double x, double y) const { return layout_.pixelAt(x, y); }
    int width() const noexcept { return layout_.width(); }
    int height() const noexcept { return layout_.height(); }
    Image draw(std::span<const ModelPoint> points, std::string_view caption, PointStyle style = {}) const;

private:
    Extent frame_;
    ViewLayout layout_;
};

// A parallel axonometry from the south-west, 30 degrees above the horizon.
class AxonometricView {
public:
    explicit AxonometricView(const Extent& frame);
    Pixel pixelOf(double x, double y, double z) const;
    int width() const noexcept { return layout_.width(); }
    int height() const noexcept { return layout_.height(); }
    Image draw(std::span<const ModelPoint> points, std::string_view caption, PointStyle style = {}) const;

private:
    Extent frame_;
    ViewLayout layout_;
};

// The pictures side by side under a title, each scaled to the panel width (averaging the pixels
// it covers) under its own caption.
Image contactSheet(std::span<const Image> pictures, std::span<const std::string> captions, std::string_view title,
                   int panelWidth);

// The picture at another width, each new pixel the average of the pixels it covers.
Image scaledToWidth(const Image& image, int width);

void writePng(const Image& image, const std::filesystem::path& file);
Image readPng(const std::filesystem::path& file);

} // namespace gdl_render
