// Places or updates the bridge object in one undoable step, keeps the link to its package on the
// element, and the two commands that work on a placed object: refresh and cut settings.
#include "archicad23/detail/commands.h"

#include "input_limits/input_limits.h"
#include "package/package.h"
#include "platform/text.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace ac23 {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int32_t kLinkVersion = 1;
constexpr int32_t kLinkPlatform = 0x5757;
constexpr std::uint64_t kMaxLinkBytes = 65536;

struct PlacementRequest {
    const Host& host;
    const SvxElement* existing;
    int32_t libraryPart;
    Anchor anchor;
    double scale;
    fs::path manifest;
    std::optional<Anchor> originShift; // objects from point files and far objects
    bool usesProjectShift = false;      // the object is placed with the project's shift, or sets it
};

void writeBridgeLink(const Host& host, const SvxElement& element, const fs::path& manifest, const Anchor& anchor,
                     double scale, const std::optional<Anchor>& originShift) {
    const std::string text = bridgeLinkText(manifest, anchor, scale, originShift);
    HostMemory data(host);
    throwOnHostError(host.call(&SvxHostTable::memoryNew, static_cast<uint64_t>(text.size()), data.out()),
                     "Save persistent Selvox link");
    if (!text.empty())
        std::memcpy(data.as<char>(), text.data(), text.size());
    const SvxUserData userData{kLinkVersion, kLinkPlatform, 0, data.get()};
    throwOnHostError(host.call(&SvxHostTable::elementUserDataSet, &element.guid, &userData),
                     "Save persistent Selvox link");
}

bool isCutParameter(std::string_view name) {
    return name == "svx_plan_clip" || name == "svx_cut_height" || name == "svx_projection_depth";
}

// The user's cut values survive a rebuild; a projection depth of 0 or less would make the band
// empty, so the default takes its place.
void carryOverCutValues(std::span<SvxParameter> defaults, std::span<const SvxParameter> current) {
    for (SvxParameter& parameter : defaults) {
        const std::string_view name(parameter.name, strnlen(parameter.name, sizeof parameter.name));
        if (!isCutParameter(name))
            continue;
        for (const SvxParameter& candidate : current) {
            if (std::string_view(candidate.name, strnlen(candidate.name, sizeof candidate.name)) != name ||
                candidate.type != parameter.type || candidate.isArray != 0 || !std::isfinite(candidate.value))
                continue;
            if (name != "svx_projection_depth" || candidate.value > 0)
                parameter.value = candidate.value;
            break;
        }
    }
}

template <class T> std::span<T> records(const HostMemory& memory) {
    return {memory.as<T>(), static_cast<std::size_t>(memory.size() / sizeof(T))};
}

SvxError storyLevel(const Host& host, int32_t& story, double& level) {
    SvxStoryList stories{};
    if (const SvxError code = host.call(&SvxHostTable::storySettings, &stories))
        return code;
    story = stories.current;
    level = 0;
    for (uint32_t i = 0; i < stories.count; ++i)
        if (stories.stories[i].index == stories.current) {
            level = stories.stories[i].level;
            break;
        }
    host.call(&SvxHostTable::storyListRelease, &stories);
    return 0;
}

// Switches the object to the new part; the cut values the user set survive.
SvxError updateExisting(const Host& host, SvxElement& element, const HostMemory& parameters) {
    HostMemory current(host);
    if (const SvxError code = host.call(&SvxHostTable::elementParameters, &element.guid, current.out()))
        return code;
    carryOverCutValues(records<SvxParameter>(parameters), records<const SvxParameter>(current));
    return host.call(&SvxHostTable::elementChange, &element, parameters.get(), SVX_CHANGE_LIBRARY_PART, 1);
}

// A new object at the anchor on the current story, at its natural size, unrotated, unmirrored.
SvxError placeNew(const Host& host, const PlacementRequest& request, SvxElement& element, const HostMemory& parameters,
                  double a, double b) {
    double level = 0;
    if (const SvxError code = storyLevel(host, element.story, level))
        return code;
    const Anchor shift = request.originShift.value_or(Anchor{});
    element.x = request.anchor.x * request.scale - shift.x;
    element.y = request.anchor.y * request.scale - shift.y;
    element.elevation = request.anchor.z * request.scale - shift.z - level;
    element.angle = 0;
    element.mirrored = 0;
    element.xRatio = a;
    element.yRatio = b;
    element.fixedSize = 0;
    return host.call(&SvxHostTable::elementCreate, &element, parameters.get());
}

json member(json link, const char* name);
json item(json array, std::size_t index);

// Runs inside the host's undoable command: every failure is a host code, nothing is thrown.
SvxError placeBridgeObject(void* context) noexcept {
    const PlacementRequest& request = *static_cast<const PlacementRequest*>(context);
    const Host& host = request.host;
    SvxElement element{};
    if (request.existing != nullptr) {
        element = *request.existing;
    } else {
        HostMemory defaults(host);
        if (const SvxError code = host.call(&SvxHostTable::elementDefaults, SVX_ELEMENT_OBJECT, &element, defaults.out()))
            return code;
    }
    element.libraryPart = request.libraryPart;
    double a = 1.0;
    double b = 1.0;
    HostMemory parameters(host);
    if (const SvxError code =
            host.call(&SvxHostTable::libraryPartParameters, request.libraryPart, &a, &b, parameters.out()))
        return code;
    const SvxError placed = request.existing != nullptr ? updateExisting(host, element, parameters)
                                                        : placeNew(host, request, element, parameters, a, b);
    if (placed != 0)
        return placed;
    try {
        writeBridgeLink(host, element, request.manifest, request.anchor, request.scale, request.originShift);
    } catch (...) {
        return kGeneralError;
    }
    if (request.usesProjectShift && request.originShift)
        return recordProjectShiftUse(host, *request.originShift, element.guid);
    return 0;
}

// Member lookups that raise the JSON library's type error for a missing or mistyped member, as
// indexing a missing member and reading it does.
json member(json link, const char* name) {
    return link[name];
}

json item(json array, std::size_t index) {
    return array[index];
}

bool isShift(const std::optional<Anchor>& shift) {
    return shift && (shift->x != 0 || shift->y != 0 || shift->z != 0);
}

bool sameShift(const Anchor& a, const Anchor& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

// The package the object links to, or null when it cannot be read: a refresh of a Selvox object
// then leaves the missing package to the bridge, which names it.
json previousManifest(const fs::path& manifest) {
    try {
        return quelmar::parseUntrustedJson(readBridgeText(manifest));
    } catch (const std::exception&) {
        return nullptr;
    }
}

fs::path linkedManifest(const json& link) {
    const std::string manifest = member(link, "manifest").get<std::string>();
    utf8ToWide(manifest);
    return platform::pathFromUtf8(manifest);
}

// The selected elements as the host lists them, released when read.
class SelectionList {
public:
    SelectionList(const Host& host, SvxGuid* elements) noexcept : host_(host), elements_(elements) {}
    SelectionList(const SelectionList&) = delete;
    SelectionList& operator=(const SelectionList&) = delete;
    ~SelectionList() { host_.releasePointer(elements_); }

private:
    const Host& host_;
    SvxGuid* elements_;
};

} // namespace

std::optional<Anchor> linkedOriginShift(const json& link) {
    if (!link.contains("origin_shift_m"))
        return std::nullopt;
    const json stored = member(link, "origin_shift_m");
    const Anchor shift{item(stored, 0).get<double>(), item(stored, 1).get<double>(), item(stored, 2).get<double>()};
    if (!std::isfinite(shift.x) || !std::isfinite(shift.y) || !std::isfinite(shift.z))
        throw std::runtime_error("Invalid origin shift in the Selvox link");
    return shift;
}

json readBridgeLink(const Host& host, const SvxElement& element) {
    SvxUserData userData{};
    const SvxError code = host.call(&SvxHostTable::elementUserDataGet, &element.guid, &userData);
    const HostMemory data(host, userData.data);
    throwOnHostError(code, "Selected object has no Selvox link");
    std::string text;
    if (data.get() != nullptr && data.size() <= kMaxLinkBytes)
        text.assign(data.as<const char>(), static_cast<std::size_t>(data.size()));
    json link = quelmar::parseUntrustedJson(text);
    if (!link.is_object() || !link.contains("bridge") || link["bridge"] != "selvox-ac23-v1")
        throw std::runtime_error("Selection is not a Selvox Bridge object");
    return link;
}

SvxElement selectedBridgeObject(const Host& host) {
    SvxSelection selection{};
    const SvxError code = host.call(&SvxHostTable::selection, 1, 1, 0, &selection);
    const HostMemory marquee(host, selection.marquee);
    const SelectionList elements(host, selection.elements);
    throwOnHostError(code, "Read selection");
    if (selection.count != 1)
        throw std::runtime_error("Select exactly one Selvox Bridge object in Archicad");
    SvxElement element{};
    element.guid = selection.elements[0];
    throwOnHostError(host.call(&SvxHostTable::elementGet, &element), "Read selected object");
    if (element.type != SVX_ELEMENT_OBJECT)
        throw std::runtime_error("Selection is not a Selvox object");
    return element;
}

ImportedPackage importPackage(const Host& host, const fs::path& manifestPath, const SvxElement* existing) {
    const json manifest = quelmar::parseUntrustedJson(readBridgeText(manifestPath));
    quelmar::validatePackage(manifest);
    const fs::path packageFolder = parentFolder(manifestPath);
    const fs::path assetFolder = newRevisionPath(packageFolder / "ac23");
    std::error_code code;
    if (!fs::create_directory(assetFolder, code))
        throw std::runtime_error("Cannot create Archicad asset revision");
    const std::vector<NativeAsset> assets = buildNativeAssets(host, manifest, packageFolder, assetFolder);
    const double scale = 1.0; // every asset is in metres, whatever the package's unit
    Anchor anchor{assets.front().x, assets.front().y, assets.front().z};
    std::optional<Anchor> originShift;
    bool usesProjectShift = false;
    if (existing != nullptr) {
        const json link = readBridgeLink(host, *existing);
        const json stored = member(link, "anchor_m");
        anchor = {item(stored, 0).get<double>() / scale, item(stored, 1).get<double>() / scale,
                  item(stored, 2).get<double>() / scale};
        // An object keeps the shift it was placed with; one placed without stays so.
        originShift = linkedOriginShift(link);
        if (!originShift && isFilePackage(manifest))
            originShift = Anchor{};
        // A copy the user made of a shifted object becomes known here, when it is rebuilt.
        if (isShift(originShift)) {
            const std::optional<Anchor> projectShift = projectOriginShift(host);
            usesProjectShift = projectShift && sameShift(*projectShift, *originShift);
        }
    } else {
        // One rule for every source: a far cloud is placed with the project's shift, and the first
        // far cloud sets it. A cloud near the origin is placed as it lies, an object from point
        // files still keeping its zero shift.
        const Anchor metres{anchor.x * scale, anchor.y * scale, anchor.z * scale};
        const Anchor shift = chooseOriginShift(metres, isShift(originShiftFor(metres)) ? projectOriginShift(host)
                                                                                        : std::nullopt);
        if (isShift(shift) || isFilePackage(manifest))
            originShift = shift;
        usesProjectShift = isShift(shift);
    }
    const int libraryPart = createBridgeObject(host, assets, scale, anchor, assetFolder);
    PlacementRequest request{host, existing, libraryPart, anchor, scale, manifestPath, originShift, usesProjectShift};
    throwOnHostError(host.call(&SvxHostTable::undoableCommand, u"Selvox: vložit / aktualizovat mračno",
                               &placeBridgeObject, static_cast<void*>(&request)),
                     "Place Selvox object");
    host.call(&SvxHostTable::reportLine, "%s", 0,
              "Selvox Bridge: point cloud inserted in the native floor plan and 3D model.");
    return {manifest, originShift};
}

void refreshBridgeObject(const Host& host) {
    const SvxElement element = selectedBridgeObject(host);
    const json link = readBridgeLink(host, element);
    const fs::path manifest = linkedManifest(link);
    const fs::path base = refreshBasePath(parentFolder(manifest));
    // An object made from point files is made again from the same files, without Selvox; one
    // from Selvox is transferred again with the same budget.
    const json previous = previousManifest(manifest);
    if (isFilePackage(previous)) {
        const ImportedPackage imported = importPackage(host, refreshFilePackage(host, previous, base), &element);
        for (const std::string& line : fileImportReport(imported.manifest, imported.originShift.value_or(Anchor{})))
            host.call(&SvxHostTable::reportLine, "%s", 0, line.c_str());
        return;
    }
    const fs::path newManifest = requestTransfer(host, base, "selected", manifest, transferOptions(previous));
    importPackage(host, newManifest, &element);
}

void addCutSettings(const Host& host) {
    const SvxElement element = selectedBridgeObject(host);
    const fs::path manifest = linkedManifest(readBridgeLink(host, element));
    importPackage(host, manifest, &element);
}

} // namespace ac23
