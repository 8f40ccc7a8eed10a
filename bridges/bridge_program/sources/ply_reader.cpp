// PLY files, ascii and binary in both byte orders. Every "vertex" element becomes points; faces
// and any other elements are read and dropped, so meshes read as point clouds.
#include "sources/detail/point_field.h"
#include "sources/detail/readers.h"

#include "input_limits/input_limits.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quelmar::detail {

namespace {

constexpr std::uint64_t kMaxElementCount = 100'000'000'000;
constexpr std::uint32_t kMaxListItems = 10'000'000;
constexpr int kMaxHeaderLines = 4095; // between "ply" and "end_header"

struct PlyProperty {
    std::string name;
    ScalarType type;
    std::optional<ScalarType> countType; // set for list properties
    PointField field = PointField::Ignored;
};

struct PlyElement {
    std::string name;
    std::uint64_t count = 0;
    std::vector<PlyProperty> properties;

    bool isVertex() const { return name == "vertex"; }
};

struct PlyHeader {
    std::optional<Encoding> encoding;
    std::vector<PlyElement> elements;
    std::uint64_t bodyLine = 0; // the file's line number where the records start
};

std::vector<std::string_view> wordsOf(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && isBlank(line[at]))
            ++at;
        const std::size_t start = at;
        while (at < line.size() && !isBlank(line[at]))
            ++at;
        if (at > start)
            words.push_back(line.substr(start, at - start));
    }
    return words;
}

std::string_view wordAt(const std::vector<std::string_view>& words, std::size_t index) {
    return index < words.size() ? words[index] : std::string_view();
}

ScalarType plyScalarType(std::string_view name) {
    struct Entry {
        std::string_view name;
        ScalarType type;
    };
    static constexpr Entry kTypes[] = {
        {"char", {'I', 1}},   {"int8", {'I', 1}},    {"uchar", {'U', 1}},   {"uint8", {'U', 1}},
        {"short", {'I', 2}},  {"int16", {'I', 2}},   {"ushort", {'U', 2}},  {"uint16", {'U', 2}},
        {"int", {'I', 4}},    {"int32", {'I', 4}},   {"uint", {'U', 4}},    {"uint32", {'U', 4}},
        {"float", {'F', 4}},  {"float32", {'F', 4}}, {"double", {'F', 8}},  {"float64", {'F', 8}},
    };
    for (const Entry& entry : kTypes)
        if (entry.name == name)
            return entry.type;
    throw std::runtime_error("Unsupported PLY scalar type: " + quoteInput(name));
}

Encoding plyEncoding(std::string_view encoding, std::string_view version) {
    if (version == "1.0") {
        if (encoding == "ascii")
            return Encoding::Ascii;
        if (encoding == "binary_little_endian")
            return Encoding::BinaryLittleEndian;
        if (encoding == "binary_big_endian")
            return Encoding::BinaryBigEndian;
    }
    throw std::runtime_error("Unsupported PLY encoding");
}

std::uint64_t plyElementCount(std::string_view word) {
    std::uint64_t count = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), count);
    if (word.empty() || error != std::errc() || end != word.data() + word.size() || count > kMaxElementCount)
        throw std::runtime_error("Invalid PLY element");
    return count;
}

PlyProperty plyProperty(const std::vector<std::string_view>& words) {
    PlyProperty property;
    if (wordAt(words, 1) == "list") {
        const ScalarType countType = plyScalarType(wordAt(words, 2));
        if (countType.kind == 'F')
            throw std::runtime_error("PLY list count must be integer");
        property.countType = countType;
        property.type = plyScalarType(wordAt(words, 3));
        property.name = wordAt(words, 4);
    } else {
        property.type = plyScalarType(wordAt(words, 1));
        property.name = wordAt(words, 2);
    }
    return property;
}

void addHeaderLine(PlyHeader& header, const std::vector<std::string_view>& words) {
    const std::string_view keyword = wordAt(words, 0);
    if (keyword == "format") {
        header.encoding = plyEncoding(wordAt(words, 1), wordAt(words, 2));
    } else if (keyword == "element") {
        header.elements.push_back({std::string(wordAt(words, 1)), plyElementCount(wordAt(words, 2)), {}});
    } else if (keyword == "property") {
        if (header.elements.empty())
            throw std::runtime_error("PLY property precedes element");
        header.elements.back().properties.push_back(plyProperty(words));
    } else if (!keyword.empty() && keyword != "comment" && keyword != "obj_info") {
        throw std::runtime_error("Unknown PLY header field: " + quoteInput(keyword));
    }
}

bool hasScalarProperty(const PlyElement& element, std::string_view name) {
    for (const PlyProperty& property : element.properties)
        if (!property.countType && property.name == name)
            return true;
    return false;
}

// Reads the header lines after the "ply" line and checks the vertex elements; adds the vertex
// counts to total.
PlyHeader readPlyHeader(std::istream& in, Progress& progress) {
    PlyHeader header;
    for (int lineNumber = 1;; ++lineNumber) {
        const std::string line = readHeaderLine(in);
        const std::vector<std::string_view> words = wordsOf(line);
        if (wordAt(words, 0) == "end_header") {
            header.bodyLine = static_cast<std::uint64_t>(lineNumber) + 2; // after "ply" and this line
            break;
        }
        if (lineNumber > kMaxHeaderLines)
            throw std::runtime_error("Incomplete PLY header");
        addHeaderLine(header, words);
    }
    if (!header.encoding)
        throw std::runtime_error("Incomplete PLY header");
    bool hasVertices = false;
    for (PlyElement& element : header.elements) {
        if (!element.isVertex())
            continue;
        if (!hasScalarProperty(element, "x") || !hasScalarProperty(element, "y") || !hasScalarProperty(element, "z"))
            throw std::runtime_error("PLY vertices require x, y and z");
        for (PlyProperty& property : element.properties)
            if (!property.countType)
                property.field = pointFieldNamed(property.name);
        progress.total.fetch_add(element.count);
        hasVertices = true;
    }
    if (!hasVertices)
        throw std::runtime_error("PLY has no vertex element");
    return header;
}

// Reads a list's items and drops them.
void skipList(ByteReader& in, const PlyProperty& property, Encoding encoding, const Progress& progress) {
    const std::uint32_t items = attributeInteger(readScalar(in, *property.countType, encoding), kMaxListItems);
    for (std::uint32_t item = 0; item < items; item += static_cast<std::uint32_t>(kCancelPollInterval)) {
        progress.throwIfCancelled();
        const std::uint32_t batch = std::min(items - item, static_cast<std::uint32_t>(kCancelPollInterval));
        if (encoding != Encoding::Ascii) {
            if (!in.skip(std::uint64_t{batch} * property.type.size))
                throw std::runtime_error("Truncated binary point record");
        } else {
            for (std::uint32_t i = 0; i < batch; ++i)
                readScalar(in, property.type, encoding);
        }
    }
}

// The layout of a vertex record without list properties, which can be taken from the buffer whole.
std::optional<RecordLayout> fixedLayout(const PlyElement& element) {
    RecordLayout layout;
    for (const PlyProperty& property : element.properties) {
        if (property.countType)
            return std::nullopt;
        if (property.field != PointField::Ignored)
            layout.values.push_back({layout.size, property.type, property.field});
        layout.size += property.type.size;
    }
    return layout;
}

void readProperties(ByteReader& in, const PlyElement& element, Encoding encoding, const Progress& progress,
                    Point& point) {
    for (const PlyProperty& property : element.properties) {
        if (property.countType)
            skipList(in, property, encoding, progress);
        else
            setPointField(point, property.field, readScalar(in, property.type, encoding), property.type.kind);
    }
}

// Points read but not yet added to the progress record's count; added when publish is called and
// when the reading ends, however it ends.
class UnpublishedPoints {
public:
    explicit UnpublishedPoints(Progress& progress) : progress_(progress) {}
    UnpublishedPoints(const UnpublishedPoints&) = delete;
    UnpublishedPoints& operator=(const UnpublishedPoints&) = delete;
    ~UnpublishedPoints() { publish(); }

    void publish() {
        if (count > 0)
            progress_.done.fetch_add(count);
        count = 0;
    }

    std::uint64_t count = 0;

private:
    Progress& progress_;
};

void readElement(ByteReader& in, const PlyElement& element, Encoding encoding, const PointSink& sink,
                 Progress& progress) {
    // Records without properties take no bytes, however many the header declares.
    if (element.properties.empty())
        return;
    const bool vertex = element.isVertex();
    const bool binary = encoding != Encoding::Ascii;
    const std::optional<RecordLayout> layout = vertex && binary ? fixedLayout(element) : std::nullopt;
    Point point;
    // The points are counted into the progress record at every stop test and at the end rather
    // than one by one: an atomic add is a locked instruction, in the loop every point goes through.
    UnpublishedPoints points(progress);
    for (std::uint64_t record = 0; record < element.count; ++record) {
        if (record % kCancelPollInterval == 0) {
            points.publish();
            progress.throwIfCancelled();
        }
        point = Point{};
        // A record cut short by the end of the file goes the slow way, which fails at the same value.
        if (const unsigned char* bytes = layout ? in.take(layout->size) : nullptr)
            applyRecord(bytes, layout->values, encoding == Encoding::BinaryBigEndian, point);
        else
            readProperties(in, element, encoding, progress, point);
        if (!vertex)
            continue;
        if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.z))
            throw std::runtime_error("Non-finite point coordinate");
        sink(point);
        ++points.count;
    }
}

// Whether the element's records carry the field, as the readers apply it.
bool carries(const PlyElement& element, PointField field) {
    return std::any_of(element.properties.begin(), element.properties.end(),
                       [field](const PlyProperty& property) { return property.field == field; });
}

bool carriesColor(const PlyElement& element) {
    return (carries(element, PointField::Red) && carries(element, PointField::Green) &&
            carries(element, PointField::Blue)) ||
           carries(element, PointField::Rgb) || carries(element, PointField::Rgba);
}

PlyHeader openPly(platform::InputFile& in, const std::filesystem::path& source, Progress& progress) {
    in = openSource(source);
    if (!in.is_open() || readHeaderLine(in) != "ply")
        throw std::runtime_error("Invalid PLY signature");
    return readPlyHeader(in, progress);
}

} // namespace

PointSourceLayer describePlyPoints(const std::filesystem::path& source) {
    platform::InputFile in;
    Progress counted;
    const PlyHeader header = openPly(in, source, counted);
    // A file may hold several vertex elements; the layer carries an attribute when all of them do,
    // since points of an element without it get the default.
    PointSourceLayer layer;
    layer.pointCount = counted.total.load();
    layer.hasColor = true;
    layer.hasIntensity = true;
    for (const PlyElement& element : header.elements) {
        if (!element.isVertex())
            continue;
        layer.hasColor = layer.hasColor && carriesColor(element);
        layer.hasIntensity = layer.hasIntensity && carries(element, PointField::Intensity);
    }
    return layer;
}

void readPlyPoints(const std::filesystem::path& source, const PointSink& sink, Progress& progress) {
    platform::InputFile in;
    const PlyHeader header = openPly(in, source, progress);
    ByteReader body(*in.rdbuf(), header.bodyLine);
    for (const PlyElement& element : header.elements)
        readElement(body, element, *header.encoding, sink, progress);
}

} // namespace quelmar::detail
