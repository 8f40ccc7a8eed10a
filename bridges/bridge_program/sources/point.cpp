#include "sources/point.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

namespace quelmar {

namespace {

constexpr std::size_t kMaxHeaderLine = 65536;

void setColorByte(Point& point, int shift, double value, char kind) {
    if (kind == 'F')
        value = std::round(std::clamp(value, 0.0, 1.0) * 255.0);
    const std::uint32_t byte = attributeInteger(value, 255);
    point.color = (point.color & ~(0xFFu << shift)) | (byte << shift);
}

// A packed word holds blue in its low byte, then green, red and alpha.
void setPackedColor(Point& point, double value, char kind, bool withAlpha) {
    const std::uint32_t word = kind == 'F' ? std::bit_cast<std::uint32_t>(static_cast<float>(value))
                                           : attributeInteger(value, 0xFFFFFFFFu);
    const std::uint32_t red = (word >> 16) & 0xFF;
    const std::uint32_t green = (word >> 8) & 0xFF;
    const std::uint32_t blue = word & 0xFF;
    const std::uint32_t alpha = withAlpha ? (word >> 24) & 0xFF : 0xFF;
    point.color = red | green << 8 | blue << 16 | alpha << 24;
}

} // namespace

std::uint32_t attributeInteger(double value, std::uint32_t maximum) {
    if (!std::isfinite(value) || value < 0 || value > maximum || value != std::trunc(value))
        throw std::runtime_error("Point attribute outside its integer range");
    return static_cast<std::uint32_t>(value);
}

void setPointAttribute(Point& point, std::string_view name, double value, char kind) {
    if (name == "x")
        point.x = value;
    else if (name == "y")
        point.y = value;
    else if (name == "z")
        point.z = value;
    else if (name == "red" || name == "r")
        setColorByte(point, 0, value, kind);
    else if (name == "green" || name == "g")
        setColorByte(point, 8, value, kind);
    else if (name == "blue" || name == "b")
        setColorByte(point, 16, value, kind);
    else if (name == "alpha")
        setColorByte(point, 24, value, kind);
    else if (name == "rgb")
        setPackedColor(point, value, kind, false);
    else if (name == "rgba")
        setPackedColor(point, value, kind, true);
    else if (name == "intensity")
        point.intensity = static_cast<std::uint16_t>(attributeInteger(std::round(value), 65535));
    else if (name == "classification" || name == "class")
        point.classification = static_cast<std::uint8_t>(attributeInteger(value, 255));
    else if (name == "return_number")
        point.returnNumber = static_cast<std::uint8_t>(attributeInteger(value, 255));
    else if (name == "gps_time" || name == "time")
        point.time = value;
}

std::string readHeaderLine(std::istream& in) {
    std::string line;
    bool readAny = false;
    std::streambuf* buffer = in.rdbuf();
    if (in.good() && buffer != nullptr) {
        for (int c = buffer->sbumpc(); c != std::char_traits<char>::eof(); c = buffer->sbumpc()) {
            readAny = true;
            if (c == '\n')
                break;
            if (line.size() == kMaxHeaderLine)
                throw std::runtime_error("Point-cloud header line too long");
            line.push_back(static_cast<char>(c));
        }
        if (!readAny || buffer->sgetc() == std::char_traits<char>::eof())
            in.setstate(std::ios::eofbit);
    }
    if (!readAny)
        throw std::runtime_error("Truncated point-cloud header");
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

} // namespace quelmar
