/*
 * Chooses a point reader from the file's extension, ignoring case, and routes whole reads, layer
 * descriptions and single-layer reads to the format readers. Only E57 files can have several
 * layers, one per scan. Every other format has the single layer 0, named after the file's stem. An
 * unknown extension fails with the list of supported formats before the file is opened. The two
 * reading entry points check for cancellation and reset progress first.
 */
#include "sources/sources.h"

#include "sources/detail/readers.h"

#include "platform/files.h"
#include "platform/text.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <system_error>

namespace quelmar {

namespace detail {

// Only A to Z are folded, so other bytes pass through unchanged: "scan.LAZ" gives ".laz", and a
// name with no dot gives an empty string that matches no format.
std::string lowerCaseExtension(const std::filesystem::path& source) {
    const std::u8string extension = source.filename().extension().u8string();
    std::string lower(extension.begin(), extension.end());
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

platform::InputFile openSource(const std::filesystem::path& source) {
    return platform::openRegularFile(source);
}

void throwNoSuchLayer(std::size_t layer) {
    throw std::runtime_error("Point source has no layer " + std::to_string(layer));
}

} // namespace detail

namespace {

enum class SourceFormat { E57, Las, Ply, Pcd, Text };

SourceFormat sourceFormat(const std::filesystem::path& source) {
    const std::string extension = detail::lowerCaseExtension(source);
    if (extension == ".e57")
        return SourceFormat::E57;
    // LAZ files go to the same LAS reader as LAS files.
    if (extension == ".las" || extension == ".laz")
        return SourceFormat::Las;
    if (extension == ".ply")
        return SourceFormat::Ply;
    if (extension == ".pcd")
        return SourceFormat::Pcd;
    if (extension == ".xyz" || extension == ".txt" || extension == ".csv" || extension == ".pts" ||
        extension == ".asc")
        return SourceFormat::Text;
    throw std::runtime_error("Supported point sources: E57, LAS, LAZ, PLY, PCD, PTS, XYZ, CSV, TXT, ASC");
}

void readWholeSource(SourceFormat format, const std::filesystem::path& source, const PointSink& sink,
                     Progress& progress) {
    switch (format) {
    case SourceFormat::E57:
        return detail::readE57Points(source, sink, progress);
    case SourceFormat::Las:
        return readLasPoints(source, sink, progress);
    case SourceFormat::Ply:
        return detail::readPlyPoints(source, sink, progress);
    case SourceFormat::Pcd:
        return detail::readPcdPoints(source, sink, progress);
    case SourceFormat::Text:
        return detail::readTextPoints(source, sink, progress);
    }
}

} // namespace

void readPointSource(const std::filesystem::path& source, const PointSink& sink, Progress& progress) {
    // A cancellation already requested stops the read before progress is reset or the extension is
    // looked at.
    progress.throwIfCancelled();
    progress.reset();
    readWholeSource(sourceFormat(source), source, sink, progress);
}

std::vector<PointSourceLayer> describePointSource(const std::filesystem::path& source) {
    const SourceFormat format = sourceFormat(source);
    // E57 layers come back from describeE57Scans with their own names; only the single-layer
    // formats are named here.
    if (format == SourceFormat::E57)
        return detail::describeE57Scans(source);
    PointSourceLayer layer;
    switch (format) {
    case SourceFormat::Las:
        layer = detail::describeLasPoints(source);
        break;
    case SourceFormat::Ply:
        layer = detail::describePlyPoints(source);
        break;
    case SourceFormat::Pcd:
        layer = detail::describePcdPoints(source);
        break;
    default:
        layer = detail::describeTextPoints(source);
        break;
    }
    // The name is the file name without its last extension: "site.north.ply" gives "site.north".
    layer.name = platform::utf8FromPath(source.filename().stem());
    return {std::move(layer)};
}

LayerReading readPointSourceLayer(const std::filesystem::path& source, std::size_t layer, const PointSink& sink,
                                  Progress& progress, LasColours lasColours) {
    progress.throwIfCancelled();
    progress.reset();
    const SourceFormat format = sourceFormat(source);
    LayerReading reading;
    if (format == SourceFormat::E57) {
        detail::readE57Scan(source, layer, sink, progress);
        // For E57, largestLasColour keeps the default value LayerReading gives it.
        return reading;
    }
    // For the single-layer formats, any layer number other than 0 fails.
    if (layer != 0)
        detail::throwNoSuchLayer(layer);
    // Only LAS and LAZ use lasColours, reading with decodeAhead set to true and reporting the
    // largest colour stored. The other formats are read exactly as a whole read does.
    if (format == SourceFormat::Las)
        reading.largestLasColour = detail::readLasLayer(source, sink, progress, true, lasColours);
    else
        readWholeSource(format, source, sink, progress);
    return reading;
}

} // namespace quelmar
