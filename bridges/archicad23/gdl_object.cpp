// Writes the library part that draws an import's clouds into its asset revision folder.
#include "archicad23/detail/commands.h"

#include "platform/text.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace ac23 {

namespace {

namespace fs = std::filesystem;

// Index passed to builtInPartUniqueId to fetch the parent's identifier.
constexpr int32_t kBuiltInParentPart = 122;
// Keeps one of documentName's 256 units free. Because part is value-initialised, the copied name
// stays NUL-terminated.
constexpr std::size_t kMaxDocumentName = 255;
constexpr const char* kNullGuidText = "{00000000-0000-0000-0000-000000000000}";

// One parameter of the generated part. The three names are the ones gdlScript3D reads to clip the
// plan view.
struct CutParameter {
    const char* name;
    int32_t type;
    double value;
    const char* description;
};

constexpr CutParameter kCutParameters[] = {
    {"svx_plan_clip", SVX_PARAM_BOOLEAN, 1.0, "Omezit půdorys řezem"},
    {"svx_cut_height", SVX_PARAM_LENGTH, 1.2, "Výška řezu nad podlažím"},
    {"svx_projection_depth", SVX_PARAM_LENGTH, 0.1, "Hloubka promítání pod řezem"},
};

// Copies at most size - 1 bytes and always terminates, so size must be at least 1.
void copyText(char* target, std::size_t size, std::string_view text) {
    const std::size_t length = std::min(size - 1, text.size());
    std::memcpy(target, text.data(), length);
    target[length] = '\0';
}

// Uses the lenient conversion so a folder name with broken bytes still produces a name. After
// cutting to 255 units, a trailing high surrogate is dropped.
void setDocumentName(SvxLibraryPart& part, const fs::path& assetFolder) {
    std::u16string name = utf8ToWideLenient("Selvox " + platform::utf8FromPath(assetFolder.filename()));
    if (name.size() > kMaxDocumentName) {
        name.resize(kMaxDocumentName);
        if (name.back() >= 0xD800 && name.back() < 0xDC00)
            name.pop_back(); // half a character is no name
    }
    std::copy(name.begin(), name.end(), part.documentName);
}

// The parent is the built-in part with a null revision GUID, so that the object follows whatever
// revision of that part the running Archicad holds; the host's id names its own current revision.
void setParentUniqueId(SvxLibraryPart& part, std::string_view hostUniqueId) {
    // Keeps the host id up to and including its first '}' and appends the null revision. For
    // example, "{A}-{B}" becomes "{A}-" followed by kNullGuidText. An id without a leading '{' or
    // any '}' throws as kGeneralError.
    const std::size_t mainEnd = hostUniqueId.find('}');
    if (!hostUniqueId.starts_with('{') || mainEnd == std::string_view::npos)
        throwOnHostError(kGeneralError, "Create Selvox model object");
    const std::string uniqueId = std::string(hostUniqueId.substr(0, mainEnd + 1)) + "-" + kNullGuidText;
    copyText(part.parentUniqueId, sizeof part.parentUniqueId, uniqueId);
}

// Each section needs new, write and end in that order. Any failing step throws and stops the
// sequence.
void writeTextSection(const Host& host, uint32_t code, std::string_view text) {
    throwOnHostError(host.call(&SvxHostTable::libraryPartSectionNew, code, 0), "Create GDL section");
    throwOnHostError(host.call(&SvxHostTable::libraryPartSectionWrite, text.data(), static_cast<int32_t>(text.size())),
                     "Write GDL section");
    throwOnHostError(host.call(&SvxHostTable::libraryPartSectionEnd), "Finish GDL section");
}

void writeParameterSection(const Host& host) {
    HostMemory list(host);
    // Host memory is zero-filled when made, so isArray and flags stay 0 for every parameter.
    throwOnHostError(host.call(&SvxHostTable::memoryNew, sizeof kCutParameters / sizeof kCutParameters[0] * sizeof(SvxParameter),
                               list.out()),
                     "Create GDL parameters");
    SvxParameter* parameter = list.as<SvxParameter>();
    for (const CutParameter& cut : kCutParameters) {
        copyText(parameter->name, sizeof parameter->name, cut.name);
        parameter->type = cut.type;
        parameter->value = cut.value;
        copyText(parameter->description, sizeof parameter->description, cut.description);
        ++parameter;
    }
    HostMemory section(host);
    // The filled list is turned into a host section, which is then added under the 'DRAP' code.
    throwOnHostError(host.call(&SvxHostTable::parameterSection, list.get(), 1.0, 1.0, section.out()),
                     "Create GDL parameters");
    throwOnHostError(host.call(&SvxHostTable::libraryPartSectionAdd, SVX_FOURCC('D', 'R', 'A', 'P'), 0, section.get()),
                     "Write GDL parameters");
}

} // namespace

int createBridgeObject(const Host& host, const std::vector<NativeAsset>& assets, double scale, const Anchor& anchor,
                       const fs::path& assetFolder) {
    // The asset folder is registered as a library before the part is created in it.
    const HostLocation folder(host, platform::utf8FromPath(assetFolder), "Register bridge library");
    throwOnHostError(host.call(&SvxHostTable::addLibraryFolder, folder.get()), "Register bridge library");

    SvxLibraryPart part{};
    part.type = SVX_PART_OBJECT;
    part.placeable = 1;
    part.location = folder.get();
    // Sized like parentUniqueId. strnlen bounds the read in case the host leaves no NUL.
    char hostUniqueId[sizeof part.parentUniqueId] = {};
    throwOnHostError(host.call(&SvxHostTable::builtInPartUniqueId, kBuiltInParentPart, hostUniqueId,
                               static_cast<uint32_t>(sizeof hostUniqueId)),
                     "Create Selvox model object");
    setParentUniqueId(part, std::string_view(hostUniqueId, strnlen(hostUniqueId, sizeof hostUniqueId)));
    setDocumentName(part, assetFolder);
    throwOnHostError(host.call(&SvxHostTable::libraryPartCreate, &part), "Create Selvox model object");

    // Sections are written between create and save. Any host error throws before libraryPartSave,
    // and the function returns the index that create filled in.
    writeTextSection(host, SVX_FOURCC('T', 'X', 'T', 'C'), kGdlComment);
    writeTextSection(host, SVX_FOURCC('C', 'S', 'D', '3'), gdlScript3D(assets, scale, anchor));
    writeTextSection(host, SVX_FOURCC('C', 'S', 'D', '2'), kGdlScript2D);
    writeTextSection(host, SVX_FOURCC('C', 'S', 'L', 'V'), kGdlParameterScript);
    writeParameterSection(host);

    throwOnHostError(host.call(&SvxHostTable::libraryPartSave, &part), "Save Selvox GDL object");
    return part.index;
}

} // namespace ac23
