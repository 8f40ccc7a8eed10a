// The pure parts of an import: the paths derived from a chosen package and
// the text of the bridge link.
#include "archicad23.h"

#include "platform/text.h"


namespace ac23 {

namespace {

#ifdef _WIN32
constexpr std::string_view kSeparators = "\\/";
#else
constexpr std::string_view kSeparators = "/";
#endif

} // namespace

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
