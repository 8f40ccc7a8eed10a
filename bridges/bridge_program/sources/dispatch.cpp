#include "sources/sources.h"

#include "sources/detail/readers.h"

#include "platform/files.h"

#include <stdexcept>
#include <system_error>

namespace quelmar {

namespace detail {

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

} // namespace detail

void readPointSource(const std::filesystem::path& source, const PointSink& sink, Progress& progress) {
    progress.throwIfCancelled();
    progress.reset();
    const std::string extension = detail::lowerCaseExtension(source);
    if (extension == ".e57")
        return detail::readE57Points(source, sink, progress);
    if (extension == ".las" || extension == ".laz")
        return readLasPoints(source, sink, progress);
    if (extension == ".ply")
        return detail::readPlyPoints(source, sink, progress);
    if (extension == ".pcd")
        return detail::readPcdPoints(source, sink, progress);
    if (extension == ".xyz" || extension == ".txt" || extension == ".csv" || extension == ".pts" ||
        extension == ".asc")
        return detail::readTextPoints(source, sink, progress);
    throw std::runtime_error("Supported point sources: E57, LAS, LAZ, PLY, PCD, PTS, XYZ, CSV, TXT, ASC");
}

} // namespace quelmar
