// The pure parts of an import: the paths derived from a chosen package and
// the text of the bridge link.
#include "archicad23/archicad23.h"

#include "platform/text.h"

#include <cmath>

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

namespace {

constexpr std::string_view kSuffix = "-refresh-";
constexpr std::size_t kGuidLength = 36;

// "-refresh-" and a GUID as platform::newGuid writes it: 8-4-4-4-12 upper-case hexadecimal digits.
bool endsWithRefreshSuffix(std::string_view name) {
    if (name.size() < kSuffix.size() + kGuidLength)
        return false;
    const std::string_view guid = name.substr(name.size() - kGuidLength);
    for (std::size_t i = 0; i < kGuidLength; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = guid[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return name.substr(name.size() - kGuidLength - kSuffix.size(), kSuffix.size()) == kSuffix;
}

} // namespace

std::filesystem::path refreshBasePath(const std::filesystem::path& packageFolder) {
    std::string text = platform::utf8FromPath(packageFolder);
    const std::size_t separator = text.find_last_of(kSeparators);
    const std::size_t nameStart = separator == std::string::npos ? 0 : separator + 1;
    if (endsWithRefreshSuffix(std::string_view(text).substr(nameStart)))
        text.resize(text.size() - 1 - kGuidLength); // the dash and the GUID go; "-refresh" stays
    else
        text += "-refresh";
    return platform::pathFromUtf8(text);
}

std::string bridgeLinkText(const std::filesystem::path& manifest, const Anchor& anchor, double scale,
                           const std::optional<Anchor>& originShift) {
    nlohmann::json link = nlohmann::json::object();
    link["anchor_m"] = {anchor.x * scale, anchor.y * scale, anchor.z * scale};
    link["bridge"] = "selvox-ac23-v1";
    link["manifest"] = platform::utf8FromPath(manifest);
    if (originShift)
        link["origin_shift_m"] = {originShift->x, originShift->y, originShift->z};
    return link.dump();
}

} // namespace ac23
