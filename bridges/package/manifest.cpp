/*
 * Writes, reads and checks the bridge manifest: writeManifest commits its text through a partial
 * file and a rename, readJsonFile reads a regular file through the bounded JSON parser, and the
 * two checks refuse a manifest of another format, version or project before its contents are used.
 */
#include "package/package.h"

#include "input_limits/input_limits.h"
#include "platform/files.h"
#include "platform/system.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quelmar {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path writeManifest(const fs::path& directory, const json& manifest) {
    const std::string text = manifest.dump(2);
    const fs::path partial = directory / kPartialManifestName;
    const fs::path committed = directory / kManifestName;
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Flushing inside the block lets the state check see a failed write; the stream closes at
        // the end of the block, before the rename.
        out.flush();
        if (!out)
            throw std::runtime_error("Cannot write bridge manifest");
    }
    std::error_code code;
    // The rename replaces an existing committed manifest, so a reader sees the old text or the new
    // one.
    fs::rename(partial, committed, code);
    if (code)
        platform::throwFileSystemError("rename", partial, code);
    return committed;
}

json readJsonFile(const fs::path& path) {
    platform::InputFile in = platform::openRegularFile(path);
    if (!in.is_open())
        throw std::runtime_error("Cannot read bridge manifest");
    // The whole file is read into memory; parseUntrustedJson then refuses deep nesting and
    // over-costly values.
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return parseUntrustedJson(text);
}

void checkPreviousManifest(const json& manifest, const json& project) {
    // at() throws the library's out_of_range error when a member is absent, a different error from
    // the mismatch message.
    if (manifest.at("format") != kPackageFormat || manifest.at("version") != 1 ||
        manifest.at("project") != project)
        throw std::runtime_error("Open the original Selvox project before refreshing this bridge object");
}

double validatePackage(const json& manifest) {
    const auto unsupported = [] { throw std::runtime_error("Unsupported or empty Selvox bridge package"); };
    const auto format = manifest.find("format");
    // find is used so that a missing format gives the unsupported-package message instead of a
    // library error.
    if (format == manifest.end() || *format != kPackageFormat)
        unsupported();
    if (manifest.at("version") != 1)
        unsupported();
    const auto layers = manifest.find("layers");
    // An object's members count as its entries, and a lone scalar as one entry.
    if (layers == manifest.end() || layers->is_null() || layers->empty() || layers->size() > kMaxPackageLayers)
        unsupported();
    // A missing scale throws out_of_range, a non-number the type error; the accepted range is
    // above 0 up to 1000.
    const double scale = manifest.at("metres_per_unit").get<double>();
    if (!std::isfinite(scale) || scale <= 0 || scale > 1000)
        throw std::runtime_error("Invalid bridge coordinate scale");
    return scale;
}

} // namespace quelmar
