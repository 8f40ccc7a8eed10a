// PCD files with ascii or binary data. Organized clouds keep a record for every grid cell, so a
// record without finite coordinates is skipped quietly; it still counts as read.
#include "sources/detail/point_field.h"
#include "sources/detail/readers.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quelmar::detail {

namespace {

// After this many lines without DATA, the header comes back with an empty dataKind, which
// validatedFields rejects.
constexpr int kMaxHeaderLines = 1024; // lines read before "DATA" gives up
// Caps WIDTH and HEIGHT so that their product, used when POINTS is 0, cannot overflow 64 bits.
constexpr std::uint64_t kMaxDimension = 100'000'000'000;
constexpr std::uint32_t kMaxFieldCount = 4096;

// The vectors are parallel by position (the i-th name, size, type and count describe one column),
// and repeated lines append. validatedFields checks that the lengths match.
struct PcdHeader {
    std::vector<std::string> names;
    std::vector<std::uint32_t> sizes;
    std::vector<char> types;
    std::vector<std::uint32_t> counts;
    std::uint64_t points = 0;
    std::uint64_t width = 0;
    // Starts at 1, so a header with WIDTH but no HEIGHT or POINTS still gives a count.
    std::uint64_t height = 1;
    std::string dataKind;
    std::uint64_t bodyLine = 0; // the file's line number where the records start
    // A value that is not an unsigned decimal number fails the check it belongs to.
    bool sizesReadable = true;
    bool countsReadable = true;
    bool dimensionsReadable = true;
};

// One column of a record: count values of type, of which only the first can reach the point, and
// none when field is Ignored.
struct PcdField {
    ScalarType type;
    std::uint32_t count = 1;
    PointField field = PointField::Ignored;
};

template <typename Number>
bool parseUnsigned(std::string_view word, Number& value) {
    // The whole word must be a number: an empty word, a sign, trailing characters or overflow all
    // fail.
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    return !word.empty() && error == std::errc() && end == word.data() + word.size();
}

// Splits off the first white-space-separated word of the text.
std::string_view nextWord(std::string_view& text) {
    // Leaves text starting at the blank after the word; returns an empty word once only blanks
    // remain.
    std::size_t start = 0;
    while (start < text.size() && isBlank(text[start]))
        ++start;
    std::size_t end = start;
    while (end < text.size() && !isBlank(text[end]))
        ++end;
    const std::string_view word = text.substr(start, end - start);
    text.remove_prefix(end);
    return word;
}

template <typename Number>
void appendNumbers(std::string_view rest, std::vector<Number>& values, bool& readable) {
    for (std::string_view word = nextWord(rest); !word.empty(); word = nextWord(rest)) {
        Number value = 0;
        // An unreadable word still pushes 0, so positions stay aligned, and the flag, once false,
        // stays false.
        readable = parseUnsigned(word, value) && readable;
        values.push_back(value);
    }
}

void setDimension(std::string_view rest, std::uint64_t& value, bool& readable) {
    // Only the first word counts; an empty word marks the dimensions unreadable.
    readable = parseUnsigned(nextWord(rest), value) && readable;
}

// Handles one header line; returns true for the "DATA" line, which ends the header.
bool addHeaderLine(PcdHeader& header, std::string_view line) {
    // Keywords not tested below, such as VERSION or VIEWPOINT, are ignored.
    const std::string_view keyword = nextWord(line);
    if (keyword == "DATA") {
        header.dataKind = nextWord(line);
        return true;
    }
    if (keyword == "FIELDS" || keyword == "FIELD") {
        for (std::string_view word = nextWord(line); !word.empty(); word = nextWord(line))
            header.names.emplace_back(word);
    } else if (keyword == "SIZE") {
        appendNumbers(line, header.sizes, header.sizesReadable);
    } else if (keyword == "TYPE") {
        // Every non-blank character is one type, so "F F U" gives three; a longer word gives
        // several types, and the length check in validatedFields then fails.
        for (const char c : line)
            if (!isBlank(c))
                header.types.push_back(c);
    } else if (keyword == "COUNT") {
        appendNumbers(line, header.counts, header.countsReadable);
    } else if (keyword == "POINTS") {
        setDimension(line, header.points, header.dimensionsReadable);
    } else if (keyword == "WIDTH") {
        setDimension(line, header.width, header.dimensionsReadable);
    } else if (keyword == "HEIGHT") {
        setDimension(line, header.height, header.dimensionsReadable);
    }
    return false;
}

PcdHeader readPcdHeader(std::istream& in) {
    PcdHeader header;
    int lines = 0;
    while (lines < kMaxHeaderLines && !addHeaderLine(header, readHeaderLine(in)))
        ++lines;
    header.bodyLine = static_cast<std::uint64_t>(lines) + 2;
    return header;
}

// For example, F 8 and U 2 are allowed, while F 2, U 8 and any COUNT of 0 are rejected.
bool schemaAllows(char type, std::uint32_t size, std::uint32_t count) {
    if (count < 1 || count > kMaxFieldCount)
        return false;
    if (type == 'F')
        return size == 4 || size == 8;
    if (type == 'I' || type == 'U')
        return size == 1 || size == 2 || size == 4;
    return false;
}

bool isCoordinate(std::string_view name) {
    return name == "x" || name == "y" || name == "z";
}

bool hasField(const PcdHeader& header, std::string_view name) {
    for (const std::string& field : header.names)
        if (field == name)
            return true;
    return false;
}

// Checks run in order: DATA kind, matching FIELDS, SIZE and TYPE lengths, then COUNT, then the
// presence of x, y and z, then each column's schema. A missing COUNT line is filled with 1 for
// every field, which is why the header is modified.
std::vector<PcdField> validatedFields(PcdHeader& header) {
    if (header.dataKind != "ascii" && header.dataKind != "binary")
        throw std::runtime_error("PCD requires DATA ascii or binary; re-export binary_compressed as binary first");
    const std::size_t fieldCount = header.names.size();
    if (fieldCount == 0 || header.sizes.size() != fieldCount || header.types.size() != fieldCount ||
        !header.sizesReadable)
        throw std::runtime_error("Invalid PCD field schema");
    if (header.counts.empty() && header.countsReadable)
        header.counts.assign(fieldCount, 1);
    if (header.counts.size() != fieldCount || !header.countsReadable)
        throw std::runtime_error("Invalid PCD COUNT");
    if (!hasField(header, "x") || !hasField(header, "y") || !hasField(header, "z"))
        throw std::runtime_error("PCD requires x, y and z fields");
    std::vector<PcdField> fields;
    for (std::size_t i = 0; i < fieldCount; ++i) {
        if (!schemaAllows(header.types[i], header.sizes[i], header.counts[i]))
            throw std::runtime_error("Unsupported PCD scalar schema");
        if (isCoordinate(header.names[i]) && header.counts[i] != 1)
            throw std::runtime_error("PCD coordinates require COUNT 1");
        const ScalarType type{header.types[i], static_cast<std::uint8_t>(header.sizes[i])};
        fields.push_back({type, header.counts[i], pointFieldNamed(header.names[i])});
    }
    return fields;
}

// A nonzero POINTS wins; otherwise the count is WIDTH × HEIGHT, so 640 by 480 gives 307200, and
// neither given gives 0.
std::uint64_t pointCount(const PcdHeader& header) {
    if (!header.dimensionsReadable)
        throw std::runtime_error("Invalid PCD dimensions");
    if (header.points != 0)
        return header.points;
    if (header.width > kMaxDimension || header.height > kMaxDimension ||
        (header.height != 0 && header.width > kMaxDimension / header.height))
        throw std::runtime_error("Invalid PCD dimensions");
    return header.width * header.height;
}

// Reads and drops count values of the type.
void skipValues(ByteReader& in, ScalarType type, std::uint32_t count, Encoding encoding) {
    // ASCII values are parsed one by one and dropped; binary skips count × size bytes, so COUNT 3
    // of size 4 skips 12.
    if (encoding == Encoding::Ascii) {
        for (std::uint32_t i = 0; i < count; ++i)
            readScalar(in, type, encoding);
    } else if (!in.skip(std::uint64_t{count} * type.size)) {
        throw std::runtime_error("Truncated binary point record");
    }
}

// Offsets are running sums of size × count. Fields x, y and z of size 8 followed by an ignored
// field of size 4 and COUNT 3 give offsets 0, 8 and 16 and a record size of 36. Only the first
// value of a column is mapped.
RecordLayout binaryLayout(const std::vector<PcdField>& fields) {
    RecordLayout layout;
    for (const PcdField& field : fields) {
        if (field.field != PointField::Ignored)
            layout.values.push_back({layout.size, field.type, field.field});
        layout.size += std::size_t{field.type.size} * field.count;
    }
    return layout;
}

void readFields(ByteReader& in, const std::vector<PcdField>& fields, Encoding encoding, Point& point) {
    for (const PcdField& field : fields) {
        const bool applied = field.field != PointField::Ignored;
        if (applied)
            setPointField(point, field.field, readScalar(in, field.type, encoding), field.type.kind);
        // Applied columns skip their remaining count - 1 values; ignored columns skip all count of
        // them.
        skipValues(in, field.type, field.count - (applied ? 1 : 0), encoding);
    }
}

bool carries(const std::vector<PcdField>& fields, PointField wanted) {
    for (const PcdField& field : fields)
        if (field.field == wanted)
            return true;
    return false;
}

} // namespace

// Validates the header exactly as readPcdPoints does, but reads no records. Colour counts when
// red, green and blue arrive as separate columns or as one packed rgb or rgba column.
PointSourceLayer describePcdPoints(const std::filesystem::path& source) {
    platform::InputFile in = openSource(source);
    if (!in.is_open())
        throw std::runtime_error("Cannot open PCD source");
    PcdHeader header = readPcdHeader(in);
    const std::vector<PcdField> fields = validatedFields(header);
    PointSourceLayer layer;
    layer.pointCount = pointCount(header);
    layer.hasColor = (carries(fields, PointField::Red) && carries(fields, PointField::Green) &&
                      carries(fields, PointField::Blue)) ||
                     carries(fields, PointField::Rgb) || carries(fields, PointField::Rgba);
    layer.hasIntensity = carries(fields, PointField::Intensity);
    return layer;
}

void readPcdPoints(const std::filesystem::path& source, const PointSink& sink, Progress& progress) {
    platform::InputFile in = openSource(source);
    if (!in.is_open())
        throw std::runtime_error("Cannot open PCD source");
    PcdHeader header = readPcdHeader(in);
    const std::vector<PcdField> fields = validatedFields(header);
    const std::uint64_t count = pointCount(header);
    progress.total.exchange(count);

    // Any other DATA kind was already rejected, so binary here means little-endian.
    const Encoding encoding = header.dataKind == "ascii" ? Encoding::Ascii : Encoding::BinaryLittleEndian;
    const bool binary = encoding != Encoding::Ascii;
    const RecordLayout layout = binaryLayout(fields);
    ByteReader body(*in.rdbuf(), header.bodyLine);
    Point point;
    // Exactly count records are read; anything after them in the file is ignored.
    for (std::uint64_t record = 0; record < count; ++record) {
        if (record % kCancelPollInterval == 0)
            progress.throwIfCancelled();
        // The reset makes fields a record lacks keep Point defaults instead of values from the
        // previous record.
        point = Point{};
        // A record cut short by the end of the file goes the slow way, which fails at the same value.
        if (const unsigned char* bytes = binary ? body.take(layout.size) : nullptr)
            applyRecord(bytes, layout.values, false, point);
        else
            readFields(body, fields, encoding, point);
        if (std::isfinite(point.x) && std::isfinite(point.y) && std::isfinite(point.z))
            sink(point);
        // done grows for skipped records too, so it ends equal to total.
        progress.done.fetch_add(1);
    }
}

} // namespace quelmar::detail
