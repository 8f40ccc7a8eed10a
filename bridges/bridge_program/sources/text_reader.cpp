// Plain-text point files: PTS, XYZ, CSV, TXT and ASC. Columns are separated by commas,
// semicolons, tabs or spaces; "#" starts a comment; an optional header line names the columns.
// PTS files begin with their point count and carry scanner intensities from -2048 to 2047.
#include "sources/detail/numbers.h"
#include "sources/detail/point_field.h"
#include "sources/detail/readers.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quelmar::detail {

namespace {

// Stripped only from the first line; anywhere else it stays part of a token and fails number
// parsing.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isSeparator(char c) noexcept {
    return isBlank(c) || c == ',' || c == ';';
}

// The line's tokens, after cutting its comment; the views point into the line.
void splitLine(std::string_view line, std::vector<std::string_view>& tokens) {
    tokens.clear();
    // Everything from the first '#' is cut, even inside a token; with no '#' the whole line stays.
    line = line.substr(0, line.find('#'));
    std::size_t at = 0;
    while (at < line.size()) {
        // Runs of separators count as one, so "1,,2" gives two tokens and never an empty column.
        while (at < line.size() && isSeparator(line[at]))
            ++at;
        const std::size_t start = at;
        while (at < line.size() && !isSeparator(line[at]))
            ++at;
        if (at > start)
            tokens.push_back(line.substr(start, at - start));
    }
}

// Unlike readScalar, non-finite values are refused here as well as trailing characters.
double parseValue(std::string_view token) {
    const DecimalPrefix number = parseDecimalPrefix(token);
    if (number.length != token.size() || !std::isfinite(number.value))
        throw std::runtime_error("Invalid number");
    return number.value;
}

// Text colours must be whole numbers from 0 to 255; there is no scaling of fractions as
// setColorByte does for float kinds.
std::uint8_t colorByte(double value) {
    return static_cast<std::uint8_t>(attributeInteger(value, 255));
}

// Turns lines into points one at a time: the first non-empty line may be a PTS count or a header
// naming the columns, and every later non-empty line is a data line. Header columns, the declared
// count and the last line's values carry over between calls, and describe and finish read them
// afterwards.
class TextReader {
public:
    TextReader(bool pts, const PointSink& sink, Progress& progress) : pts_(pts), sink_(sink), progress_(progress) {}

    void readLine(std::uint64_t lineNumber, std::string_view line) {
        if (lineNumber == 1 && line.starts_with(kByteOrderMark))
            line.remove_prefix(kByteOrderMark.size());
        splitLine(line, tokens_);
        // Blank and comment-only lines are skipped and do not count as the first line.
        if (tokens_.empty())
            return;
        // In a PTS file the first non-empty line is always the count; elsewhere it is a header
        // only when its first token is x or X, so a header beginning with another name is read as
        // data and fails.
        if (!seenFirstLine_) {
            seenFirstLine_ = true;
            if (pts_) {
                readCount();
                return;
            }
            if (tokens_[0] == "x" || tokens_[0] == "X") {
                readHeader();
                return;
            }
        }
        try {
            readDataLine();
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception& error) {
            throw std::runtime_error("Text line " + std::to_string(lineNumber) + ": " + error.what());
        }
    }

    void finish() const {
        // done counts every point passed to the sink; a PTS file holding only blank lines declares
        // 0 and passes.
        if (pts_ && progress_.done.load() != declaredCount_)
            throw std::runtime_error("PTS point count does not match header");
    }

    // What the points carry as far as the lines read so far tell: the header line's column names,
    // else the column count of the last point line. A file without a header line may change its
    // column count from line to line, so this is a reading of its first point line, not a promise.
    void describe(PointSourceLayer& layer) const {
        if (pts_ && seenFirstLine_)
            layer.pointCount = declaredCount_;
        if (!columns_.empty()) {
            const auto named = [this](PointField field) {
                return std::find(columns_.begin(), columns_.end(), field) != columns_.end();
            };
            layer.hasColor = (named(PointField::Red) && named(PointField::Green) && named(PointField::Blue)) ||
                             named(PointField::Rgb) || named(PointField::Rgba);
            layer.hasIntensity = named(PointField::Intensity);
        } else if (progress_.done.load() > 0) {
            const std::size_t count = values_.size();
            layer.hasColor = count >= 6;
            layer.hasIntensity = count == 4 || count == 7;
        }
    }

private:
    void readCount() {
        // The count line must hold exactly one token.
        if (tokens_.size() != 1)
            throw std::runtime_error("PTS must begin with point count");
        declaredCount_ = parseUnsignedPrefix(tokens_[0]);
        progress_.total.exchange(declaredCount_);
    }

    void readHeader() {
        for (const std::string_view token : tokens_) {
            std::string name(token);
            // Only ASCII upper case is lowered, so "X" and "Red" match; unknown names become
            // Ignored columns that are still parsed and then dropped.
            std::transform(name.begin(), name.end(), name.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
            columns_.push_back(pointFieldNamed(name));
        }
        const auto named = [this](PointField field) {
            return std::find(columns_.begin(), columns_.end(), field) != columns_.end();
        };
        headerHasXyz_ = named(PointField::X) && named(PointField::Y) && named(PointField::Z);
    }

    void readDataLine() {
        values_.clear();
        // Every token is parsed, including those of ignored columns, so any non-numeric token
        // fails the whole line.
        for (const std::string_view token : tokens_)
            values_.push_back(parseValue(token));
        Point point;
        if (!columns_.empty())
            assignNamedColumns(point);
        else
            assignLayout(point);
        sink_(point);
        progress_.done.fetch_add(1);
    }

    void assignNamedColumns(Point& point) const {
        if (values_.size() != columns_.size())
            throw std::runtime_error("Column count differs from header");
        // Checked per data line, so a header without x, y and z fails only at the first data line,
        // and a file with no data lines is accepted.
        if (!headerHasXyz_)
            throw std::runtime_error("Header requires x, y, z");
        for (std::size_t i = 0; i < values_.size(); ++i)
            setPointField(point, columns_[i], values_[i], 'U');
    }

    void assignLayout(Point& point) const {
        const std::size_t count = values_.size();
        // Counts 3, 4, 6 and 7 are the only layouts; any other count fails the line.
        if (count != 3 && count != 4 && count != 6 && count != 7)
            throw std::runtime_error("Expected XYZ, XYZ intensity, XYZ RGB or XYZ intensity RGB");
        point.x = values_[0];
        point.y = values_[1];
        point.z = values_[2];
        if (count == 4 || count == 7) {
            double intensity = values_[3];
            if (pts_)
                intensity = std::clamp(intensity, -2048.0, 2047.0) + 2048.0;
            point.intensity = static_cast<std::uint16_t>(attributeInteger(std::round(intensity), 65535));
        }
        if (count >= 6) {
            // Colour is always the last three values: indexes 3 to 5 for six values, 4 to 6 for
            // seven.
            const std::uint32_t red = colorByte(values_[count - 3]);
            const std::uint32_t green = colorByte(values_[count - 2]);
            const std::uint32_t blue = colorByte(values_[count - 1]);
            // Red goes in the low byte and alpha is set opaque, the layout setPointField uses.
            point.color = red | green << 8 | blue << 16 | 0xFFu << 24;
        }
    }

    const bool pts_;
    const PointSink& sink_;
    Progress& progress_;
    bool seenFirstLine_ = false;
    std::uint64_t declaredCount_ = 0;
    std::vector<PointField> columns_; // empty without a header line
    bool headerHasXyz_ = false;
    // Views into the line passed to readLine, valid only during that call; values_ outlives it so
    // describe can read the last line.
    std::vector<std::string_view> tokens_;
    std::vector<double> values_;
};

// Lines a description reads at most while looking for the first point line.
constexpr std::uint64_t kMaxDescribedLines = 1000;

} // namespace

PointSourceLayer describeTextPoints(const std::filesystem::path& source) {
    platform::InputFile in = openSource(source);
    if (!in.is_open())
        throw std::runtime_error("Cannot open text point source");
    const PointSink ignore = [](const Point&) {};
    Progress progress;
    TextReader reader(lowerCaseExtension(source) == ".pts", ignore, progress);
    ByteReader lines(*in.rdbuf(), 1, std::size_t{1} << 16);
    // The loop stops once the first point reaches the sink, so describe sees that line's column
    // count; files needing more lines before their first point are described from their header
    // alone.
    for (std::uint64_t lineNumber = 1; lineNumber <= kMaxDescribedLines && progress.done.load() == 0; ++lineNumber) {
        const std::optional<std::string_view> line = lines.line();
        if (!line)
            break;
        reader.readLine(lineNumber, *line);
    }
    // A failed read is reported apart from a clean end of file, which just ends the loop.
    if (lines.readFailed())
        throw std::runtime_error("Text source read failed");
    PointSourceLayer layer;
    reader.describe(layer);
    return layer;
}

void readTextPoints(const std::filesystem::path& source, const PointSink& sink, Progress& progress) {
    platform::InputFile in = openSource(source);
    if (!in.is_open())
        throw std::runtime_error("Cannot open text point source");
    TextReader reader(lowerCaseExtension(source) == ".pts", sink, progress);
    ByteReader lines(*in.rdbuf());
    std::uint64_t lineNumber = 0;
    while (const std::optional<std::string_view> line = lines.line()) {
        ++lineNumber;
        // lineNumber counts every line, blank ones too, so stop requests are polled at a steady
        // rate whatever the content.
        if (lineNumber % kCancelPollInterval == 0)
            progress.throwIfCancelled();
        reader.readLine(lineNumber, *line);
    }
    if (lines.readFailed())
        throw std::runtime_error("Text source read failed");
    // The PTS count check runs before the final stop check, so a count mismatch is reported even
    // when a stop was requested.
    reader.finish();
    progress.throwIfCancelled();
}

} // namespace quelmar::detail
