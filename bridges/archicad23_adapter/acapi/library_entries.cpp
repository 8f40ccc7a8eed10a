// Library folders and the library part the add-on writes for every import: created, written
// section by section, saved, and its parameters read back for placing.
#include "archicad23_adapter/acapi/state.h"

#include <cstring>
#include <limits>

namespace ac23adapter {

namespace {

// The parent the add-on asks for (built-in index 122) is the subtype that objects placed with the
// Object tool descend from: "Model Element", which Archicad's searches equate with
// APILib_ObjectID, under the root "General GDL Object", which they equate with no part type at
// all. Archicad's own built-in index (APIAny_GetBuiltInLibpartUnIdID) names a 'FILE' resource of
// the calling add-on, which the adapter does not carry, so the part is searched for by its main
// GUID; the null revision lets the search take whatever revision the running Archicad holds.
// Unverified on a workstation: that this is Model Element's main GUID in Archicad 23, and that the
// search finds the template node itself.
constexpr int32_t kObjectParentIndex = 122;
constexpr char kModelElementUniqueId[] =
    "{103E8D2C-8230-42E1-9597-46F84CCE28C0}-{00000000-0000-0000-0000-000000000000}";

SvxError badPars() {
    return svxError(APIERR_BADPARS);
}

// A NUL-terminated text in a fixed field: its length, none when the field holds no NUL.
std::optional<std::size_t> fieldLength(const char* field, std::size_t size) {
    const std::size_t length = strnlen(field, size);
    return length < size ? std::optional<std::size_t>(length) : std::nullopt;
}

std::optional<std::size_t> fieldLength(const char16_t* field, std::size_t size) {
    std::size_t length = 0;
    while (length < size && field[length] != u'\0')
        ++length;
    return length < size ? std::optional<std::size_t>(length) : std::nullopt;
}

// Section identifiers are unsigned shorts in Archicad's records.
std::optional<unsigned short> archicadSubIdent(int32_t subId) {
    if (subId < 0 || subId > std::numeric_limits<unsigned short>::max())
        return std::nullopt;
    return static_cast<unsigned short>(subId);
}

std::optional<API_LibPartSection> archicadSection(uint32_t code, int32_t subId) {
    const std::optional<uint32_t> type = archicadSectionType(code);
    const std::optional<unsigned short> subIdent = archicadSubIdent(subId);
    if (!type || !subIdent)
        return std::nullopt;
    API_LibPartSection section;
    std::memset(&section, 0, sizeof section);
    section.sectType = static_cast<GSType>(*type);
    section.subIdent = *subIdent;
    return section;
}

SvxError addLibraryFolder(void* host, SvxToken token, const SvxLocation* folder) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        if (!tokenValid(state, token) || !state.locations.contains(folder))
            return badPars();
        // Every import adds its folder again; Archicad's answer to a folder it already has is not
        // documented, so a folder among the active libraries is not added a second time.
        GS::Array<API_LibraryInfo> libraries;
        Int32 embeddedLibrary = 0;
        if (const GSErrCode err = ACAPI_Environment(APIEnv_GetLibrariesID, &libraries, &embeddedLibrary))
            return svxError(err);
        for (UIndex at = 0; at < libraries.GetSize(); ++at)
            if (libraries[at].location == folder->location)
                return SvxError(0);
        IO::Location location(folder->location);
        return svxError(ACAPI_Environment(APIEnv_AddLibrariesID, &location));
    });
}

SvxError builtInPartUniqueId(void* host, SvxToken token, int32_t builtInIndex, char* buffer, uint32_t size) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        if (!tokenValid(state, token) || buffer == nullptr || size == 0)
            return badPars();
        buffer[0] = '\0';
        if (builtInIndex != kObjectParentIndex)
            return svxError(APIERR_BADID);
        API_LibPart ancestor;
        std::memset(&ancestor, 0, sizeof ancestor);
        std::memcpy(ancestor.ownUnID, kModelElementUniqueId, sizeof kModelElementUniqueId);
        const GSErrCode err = ACAPI_LibPart_Search(&ancestor, false);
        // The search answers with a location of its own making, which is the caller's to delete.
        delete ancestor.location;
        if (err != NoError)
            return svxError(err);
        const std::optional<std::size_t> length = fieldLength(ancestor.ownUnID, sizeof ancestor.ownUnID);
        if (!length || *length >= size)
            return badPars();
        std::memcpy(buffer, ancestor.ownUnID, *length + 1);
        return SvxError(0);
    });
}

SvxError libraryPartCreate(void* host, SvxToken token, SvxLibraryPart* part) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        if (!tokenValid(state, token) || part == nullptr || !state.locations.contains(part->location))
            return badPars();
        const std::optional<int32_t> type = archicadPartType(part->type);
        const std::optional<std::size_t> nameLength = fieldLength(part->documentName, API_UniLongNameLen);
        const std::optional<std::size_t> parentLength = fieldLength(part->parentUniqueId, sizeof part->parentUniqueId);
        if (!type || !parentLength)
            return badPars();
        if (!nameLength || *nameLength == 0 || !utf8FromUtf16(std::u16string_view(part->documentName, *nameLength)))
            return svxError(APIERR_BADNAME);

        // An import that failed between Create and Save left its part open; Archicad refuses a new
        // part (APIERR_NESTING) until that one is saved, as far as it was written.
        saveOpenLibraryPart(state);

        auto location = std::make_unique<IO::Location>(part->location->location);
        API_LibPart record;
        std::memset(&record, 0, sizeof record);
        record.typeID = static_cast<API_LibTypeID>(*type);
        record.isPlaceable = part->placeable != 0;
        // The file takes the document's name, as Archicad advises for parts used on both platforms.
        for (std::size_t at = 0; at < *nameLength; ++at) {
            record.docu_UName[at] = static_cast<GS::uchar_t>(part->documentName[at]);
            record.file_UName[at] = static_cast<GS::uchar_t>(part->documentName[at]);
        }
        record.location = location.get();
        std::memcpy(record.parentUnID, part->parentUniqueId, *parentLength + 1);
        if (const GSErrCode err = ACAPI_LibPart_Create(&record))
            return svxError(err);
        state.openPart = record;
        state.openPartLocation = std::move(location);
        state.libraryPartOpen = true;
        return SvxError(0);
    });
}

SvxError libraryPartSectionNew(void* host, SvxToken token, uint32_t code, int32_t subId) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        const std::optional<API_LibPartSection> section = archicadSection(code, subId);
        if (!tokenValid(state, token) || !state.libraryPartOpen || !section)
            return badPars();
        return svxError(ACAPI_LibPart_NewSection(&*section));
    });
}

// The GDL goes to Archicad as the add-on wrote it, lines ended with '\n'. Whether Archicad wants
// its own line end in text sections is unverified; GDL reads either.
SvxError libraryPartSectionWrite(void* host, SvxToken token, const char* bytes, int32_t length) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        if (!tokenValid(state, token) || !state.libraryPartOpen || length < 0 || (bytes == nullptr && length > 0))
            return badPars();
        return svxError(ACAPI_LibPart_WriteSection(length, bytes));
    });
}

SvxError libraryPartSectionEnd(void* host, SvxToken token) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        if (!tokenValid(state, token) || !state.libraryPartOpen)
            return badPars();
        return svxError(ACAPI_LibPart_EndSection());
    });
}

// The section's bytes stay the add-on's: it releases the handle once the section is added.
SvxError libraryPartSectionAdd(void* host, SvxToken token, uint32_t code, int32_t subId, SvxHandle section) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        const std::optional<API_LibPartSection> header = archicadSection(code, subId);
        const SvxMemory* memory = state.memory.find(section);
        if (!tokenValid(state, token) || !state.libraryPartOpen || !header || memory == nullptr ||
            memory->bytes == nullptr)
            return badPars();
        return svxError(ACAPI_LibPart_AddSection(&*header, memory->bytes, nullptr));
    });
}

SvxError libraryPartSave(void* host, SvxToken token, SvxLibraryPart* part) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        if (!tokenValid(state, token) || part == nullptr || !state.libraryPartOpen)
            return badPars();
        const GSErrCode err = saveOpenLibraryPart(state);
        if (err != NoError)
            return svxError(err);
        // Archicad numbers the part when it registers it, on Save.
        part->index = state.openPart.index;
        return SvxError(0);
    });
}

// Archicad's parameter list for the add-on's records. Each must be a simple parameter of a type
// and a name Archicad can hold: a name cut to fit would lose the parameter's link to the scripts.
SvxError fillParameters(const SvxParameter* records, std::size_t count, API_AddParType* parameters) {
    for (std::size_t at = 0; at < count; ++at) {
        const SvxParameter& record = records[at];
        API_AddParType& parameter = parameters[at];
        const std::optional<int32_t> type = archicadParameterType(record.type);
        if (!type || record.isArray != 0 || record.flags > std::numeric_limits<unsigned short>::max())
            return badPars();
        const std::optional<std::string> name =
            archicadParameterName(std::string_view(record.name, strnlen(record.name, sizeof record.name)));
        const std::optional<std::u16string> description = utf16FromUtf8(
            std::string_view(record.description, strnlen(record.description, sizeof record.description)));
        if (!name || !description)
            return svxError(APIERR_BADNAME);
        parameter.typeID = static_cast<API_AddParID>(*type);
        parameter.typeMod = API_ParSimple;
        std::memcpy(parameter.name, name->c_str(), name->size() + 1);
        char16_t units[API_UAddParDescLen] = {};
        const std::size_t length = copyUtf16(*description, units, API_UAddParDescLen);
        for (std::size_t unit = 0; unit < length; ++unit)
            parameter.uDescname[unit] = static_cast<GS::uchar_t>(units[unit]);
        parameter.flags = static_cast<unsigned short>(record.flags);
        parameter.value.real = record.value;
    }
    return SvxError(0);
}

SvxError parameterSection(void* host, SvxToken token, SvxHandle parameters, double a, double b, SvxHandle* section) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        const SvxMemory* memory = state.memory.find(parameters);
        if (!tokenValid(state, token) || memory == nullptr || section == nullptr || !state.libraryPartOpen)
            return badPars();
        *section = nullptr;
        const std::size_t bytes = handleBytes(memory->bytes);
        if (bytes % sizeof(SvxParameter) != 0)
            return badPars();
        const std::size_t count = bytes / sizeof(SvxParameter);
        OwnedAddPars list(reinterpret_cast<API_AddParType**>(
            BMAllocateHandle(static_cast<GSSize>(count * sizeof(API_AddParType)), ALLOCATE_CLEAR, 0)));
        if (!list)
            return svxError(APIERR_MEMFULL);
        const SvxParameter* records = count == 0 ? nullptr : reinterpret_cast<const SvxParameter*>(*memory->bytes);
        if (const SvxError refused = fillParameters(records, count, *list))
            return refused;
        GSHandle sectionBytes = nullptr;
        const GSErrCode err =
            ACAPI_LibPart_GetSect_ParamDef(&state.openPart, list.get(), &a, &b, nullptr, &sectionBytes);
        OwnedHandle owned(sectionBytes);
        if (err != NoError)
            return svxError(err);
        *section = adoptMemory(state, std::move(owned));
        return SvxError(0);
    });
}

SvxError libraryPartParameters(void* host, SvxToken token, int32_t partIndex, double* a, double* b,
                               SvxHandle* parameters) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        if (!tokenValid(state, token) || a == nullptr || b == nullptr || parameters == nullptr)
            return badPars();
        *parameters = nullptr;
        Int32 count = 0;
        API_AddParType** list = nullptr;
        const GSErrCode err = ACAPI_LibPart_GetParams(partIndex, a, b, &count, &list);
        OwnedAddPars owned(list);
        if (err != NoError)
            return svxError(err);
        *parameters = parameterHandle(state, std::move(owned));
        return SvxError(0);
    });
}

} // namespace

// Archicad's record of the open part is where the part is written; the location in it is the
// adapter's copy, released here. Whether Save puts a location of its own in the record, as the
// searches do, is unverified: one it might leave there is not deleted, a leak rather than a
// delete of something Archicad still holds.
GSErrCode saveOpenLibraryPart(AdapterState& state) {
    if (!state.libraryPartOpen)
        return NoError;
    // Save closes the scratch file even when it fails, so the part is no longer open either way.
    state.libraryPartOpen = false;
    const GSErrCode err = ACAPI_LibPart_Save(&state.openPart);
    state.openPart.location = nullptr;
    state.openPartLocation.reset();
    return err;
}

void fillLibraryEntries(SvxHostTable& table) {
    table.addLibraryFolder = addLibraryFolder;
    table.builtInPartUniqueId = builtInPartUniqueId;
    table.libraryPartCreate = libraryPartCreate;
    table.libraryPartSectionNew = libraryPartSectionNew;
    table.libraryPartSectionWrite = libraryPartSectionWrite;
    table.libraryPartSectionEnd = libraryPartSectionEnd;
    table.libraryPartSectionAdd = libraryPartSectionAdd;
    table.libraryPartSave = libraryPartSave;
    table.parameterSection = parameterSection;
    table.libraryPartParameters = libraryPartParameters;
}

} // namespace ac23adapter
