// The pure parts of an import: the manifest check, the paths derived from a chosen package and
// the text of the bridge link.
#include "archicad23.h"

#include "platform/text.h"

#include <cmath>
#include <stdexcept>

namespace ac23 {

namespace {

#ifdef _WIN32
constexpr std::string_view kSeparators = "\\/";
#else
constexpr std::string_view kSeparators = "/";
#endif

constexpr std::size_t kMaxLayers = 1024;

} // namespace

double validatePackage(const nlohmann::json& manifest) {
    const auto unsupported = [] { return std::runtime_error("Unsupported or empty Selvox bridge package"); };
    if (!manifest.is_object() || !manifest.contains("format") || manifest["format"] != "selvox-archicad-bridge")
        throw unsupported();
    const nlohmann::json& version = manifest.at("version");
    if (!version.is_number() || version != 1)
        throw unsupported();
    if (!manifest.contains("layers"))
        throw unsupported();
    const nlohmann::json& layers = manifest["layers"];
    if (layers.empty() || layers.size() > kMaxLayers)
        throw unsupported();
    const double scale = manifest.at("metres_per_unit").get<double>();
    if (!std::isfinite(scale) || scale <= 0 || scale > 1000)
        throw std::runtime_error("Invalid bridge coordinate scale");
    return scale;
}

// Only a full stop in the file name ends the base: one in a folder name (C:\a.b\cloud) belongs
// to the folder, and cutting there would put the revision beside the wrong folder.
std::filesystem::path packageBasePath(const std::filesystem::path& chosen) {
    const std::string text = platform::utf8FromPath(chosen);
    const std::size_t separator = text.find_last_of(kSeparators);
    const std::size_t stop = text.rfind('.');
    if (stop == std::string::npos || (separator != std::string::npos && stop < separator))
        return chosen;
    return platform::pathFromUtf8(std::string_view(text).substr(0, stop));
}

std::filesystem::path parentFolder(const std::filesystem::path& path) {
    const std::string text = platform::utf8FromPath(path);
    const std::size_t separator = text.find_last_of(kSeparators);
    if (separator == std::string::npos)
        return {};
    return platform::pathFromUtf8(std::string_view(text).substr(0, separator));
}

std::string bridgeLinkText(const std::filesystem::path& manifest, const Anchor& anchor, double scale) {
    nlohmann::json link = nlohmann::json::object();
    link["anchor_m"] = {anchor.x * scale, anchor.y * scale, anchor.z * scale};
    link["bridge"] = "selvox-ac23-v1";
    link["manifest"] = platform::utf8FromPath(manifest);
    return link.dump();
}

} // namespace ac23
