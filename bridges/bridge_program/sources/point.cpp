/*
 * Maps attribute names to point fields and stores decoded values into a Point, converting colours,
 * intensities and small integer attributes to their stored widths; it also reads header lines one
 * byte at a time. pointFieldNamed turns a column or property name into a PointField, and
 * setPointField then applies each value by that field, so a reader can look a name up once per
 * column. attributeInteger is the shared range check: the integer attributes go through it and
 * throw rather than wrap.
 */
#include "sources/detail/attributes.h"

#include "sources/detail/point_field.h"

#include <algorithm>
#include <cmath>
#include <ios>
#include <stdexcept>

namespace quelmar {

namespace {

// Longest header line accepted, in bytes, not counting its newline: a line of exactly 65536 bytes
// passes, one more throws.
constexpr std::size_t kMaxHeaderLine = 65536;

// Float values are fractions of full scale, so 0.5 becomes round(127.5) = 128; integer kinds must
// already be whole numbers from 0 to 255 or attributeInteger throws. Only the byte at shift is
// replaced, so red, green, blue and alpha may arrive in any order.
void setColorByte(Point& point, int shift, double value, char kind) {
    if (kind == 'F')
        value = std::round(std::clamp(value, 0.0, 1.0) * 255.0);
    const std::uint32_t byte = attributeInteger(value, 255);
    point.color = (point.color & ~(0xFFu << shift)) | (byte << shift);
}

// A packed word holds blue in its low byte, then green, red and alpha.
void setPackedColor(Point& point, double value, char kind, bool withAlpha) {
    const std::uint32_t word = kind == 'F' ? detail::narrowToFloatBits(value) : attributeInteger(value, 0xFFFFFFFFu);
    // The packed word's byte order is swapped into the Point's, which keeps red in the low byte as
    // setColorByte does: word 0x00FF8000 gives red 0xFF, green 0x80, blue 0 and, without alpha,
    // colour 0xFF0080FF.
    const std::uint32_t red = (word >> 16) & 0xFF;
    const std::uint32_t green = (word >> 8) & 0xFF;
    const std::uint32_t blue = word & 0xFF;
    // Without an alpha channel the colour is made opaque.
    const std::uint32_t alpha = withAlpha ? (word >> 24) & 0xFF : 0xFF;
    point.color = red | green << 8 | blue << 16 | alpha << 24;
}

[[noreturn]] void throwTruncatedHeader() {
    throw std::runtime_error("Truncated point-cloud header");
}

} // namespace

namespace detail {

// Matching is exact and case sensitive, so callers that accept upper case lower the name first; an
// unknown name gives Ignored, which setPointField drops.
PointField pointFieldNamed(std::string_view name) noexcept {
    struct Entry {
        std::string_view name;
        PointField field;
    };
    static constexpr Entry kFields[] = {
        {"x", PointField::X},
        {"y", PointField::Y},
        {"z", PointField::Z},
        {"red", PointField::Red},
        {"r", PointField::Red},
        {"green", PointField::Green},
        {"g", PointField::Green},
        {"blue", PointField::Blue},
        {"b", PointField::Blue},
        {"alpha", PointField::Alpha},
        {"rgb", PointField::Rgb},
        {"rgba", PointField::Rgba},
        {"intensity", PointField::Intensity},
        {"classification", PointField::Classification},
        {"class", PointField::Classification},
        {"return_number", PointField::ReturnNumber},
        {"gps_time", PointField::Time},
        {"time", PointField::Time},
    };
    for (const Entry& entry : kFields)
        if (entry.name == name)
            return entry.field;
    return PointField::Ignored;
}

// kind matters only for the colour fields; coordinates and time are stored unchanged, with no
// finiteness check here.
void setPointField(Point& point, PointField field, double value, char kind) {
    switch (field) {
    case PointField::Ignored:
        break;
    case PointField::X:
        point.x = value;
        break;
    case PointField::Y:
        point.y = value;
        break;
    case PointField::Z:
        point.z = value;
        break;
    case PointField::Red:
        setColorByte(point, 0, value, kind);
        break;
    case PointField::Green:
        setColorByte(point, 8, value, kind);
        break;
    case PointField::Blue:
        setColorByte(point, 16, value, kind);
        break;
    case PointField::Alpha:
        setColorByte(point, 24, value, kind);
        break;
    case PointField::Rgb:
        setPackedColor(point, value, kind, false);
        break;
    case PointField::Rgba:
        setPackedColor(point, value, kind, true);
        break;
    case PointField::Intensity:
        // Intensity is rounded before the range check, so 12.6 becomes 13, while classification
        // and return number must already be whole numbers.
        point.intensity = static_cast<std::uint16_t>(attributeInteger(std::round(value), 65535));
        break;
    case PointField::Classification:
        point.classification = static_cast<std::uint8_t>(attributeInteger(value, 255));
        break;
    case PointField::ReturnNumber:
        point.returnNumber = static_cast<std::uint8_t>(attributeInteger(value, 255));
        break;
    case PointField::Time:
        point.time = value;
        break;
    }
}

} // namespace detail

std::uint32_t attributeInteger(double value, std::uint32_t maximum) {
    // Rejects NaN, infinities, negatives, values above maximum and fractions: with maximum 255,
    // 255 passes but 255.5 and 256 throw.
    if (!std::isfinite(value) || value < 0 || value > maximum || value != std::trunc(value))
        throw std::runtime_error("Point attribute outside its integer range");
    return static_cast<std::uint32_t>(value);
}

void setPointAttribute(Point& point, std::string_view name, double value, char kind) {
    detail::setPointField(point, detail::pointFieldNamed(name), value, kind);
}

// Reads straight from the stream buffer up to a newline and drops one trailing carriage return; a
// lone newline yields an empty string, while nothing left to read throws.
std::string readHeaderLine(std::istream& in) {
    std::streambuf* buffer = in.rdbuf();
    if (!in.good() || buffer == nullptr)
        throwTruncatedHeader();
    std::string line;
    bool readAny = false;
    bool endOfLine = false;
    try {
        for (int c = buffer->sbumpc(); c != std::char_traits<char>::eof(); c = buffer->sbumpc()) {
            readAny = true;
            if (c == '\n') {
                endOfLine = true;
                break;
            }
            if (line.size() == kMaxHeaderLine)
                throw std::runtime_error("Point-cloud header line too long");
            line.push_back(static_cast<char>(c));
        }
    } catch (const std::ios_base::failure&) {
        // The file buffer reports a failed read by throwing; the header is then incomplete.
        in.setstate(std::ios::badbit);
        throwTruncatedHeader();
    }
    // A last line without a newline marks the stream at its end, so the next call fails its good()
    // test and throws instead of returning an empty line.
    if (!endOfLine)
        in.setstate(std::ios::eofbit);
    if (!readAny)
        throwTruncatedHeader();
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

} // namespace quelmar
