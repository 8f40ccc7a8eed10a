// The simulator's side of the host-services table.
#include "project.h"

#include "platform/text.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace archicad_sim {

namespace {

using Project = Simulator::Project;

// table.host holds the Project set by fillHostTable, so every entry recovers its state through
// this cast.
Project& of(void* host) {
    return *static_cast<Project*>(host);
}

// Null text gives an empty string; any other text goes through platform::utf16ToUtf8 with the
// message for invalid UTF-16.
std::string utf8(const char16_t* text) {
    return text == nullptr ? std::string() : platform::utf16ToUtf8(text, "Invalid UTF-16 text from the add-on");
}

// Copies at most size - 1 bytes and always terminates: "hello" into 4 bytes becomes "hel". A size
// of 0 writes nothing.
void copyText(char* buffer, std::size_t size, const std::string& text) {
    if (size == 0)
        return;
    const std::size_t length = std::min(size - 1, text.size());
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

// Fixed-size fields may fill their whole array with no terminator, so strnlen stops at the array's
// size.
std::string fixedText(const char* text, std::size_t size) {
    return std::string(text, strnlen(text, size));
}

// A linear scan for the first resource of that kind and id; with no resource table, nothing is
// found.
const SvxResource* findResource(const Project& project, uint32_t kind, int32_t id) {
    if (project.resources == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < project.resources->count; ++i)
        if (project.resources->items[i].kind == kind && project.resources->items[i].id == id)
            return &project.resources->items[i];
    return nullptr;
}

// Every operation starts here: a fault the script arranged wins, then a foreign token fails.
#define HOST_ENTRY(name)                                       \
    Project& project = of(host);                               \
    if (const SvxError fault = project.takeFault(name))        \
        return fault;                                          \
    if (!project.tokenValid(token))                            \
        return kBadToken;

SvxError resourceString(void* host, SvxToken token, int32_t listId, int32_t index, char* buffer, uint32_t size) {
    HOST_ENTRY("resourceString")
    const SvxResource* list = findResource(project, SVX_RESOURCE_STRINGS, listId);
    // Indices are 1-based: index 1 reads strings[0], and 0 or anything above the count is a bad
    // parameter.
    if (list == nullptr || index < 1 || static_cast<uint32_t>(index) > list->count || buffer == nullptr)
        return kBadParameter;
    copyText(buffer, size, list->strings[index - 1]);
    return 0;
}

SvxError registerMenu(void* host, SvxToken token, int32_t menuId, int32_t, int32_t, int32_t) {
    HOST_ENTRY("registerMenu")
    const SvxResource* list = findResource(project, SVX_RESOURCE_STRINGS, menuId);
    // The list holds the title, then the submenu, then the items; a list of exactly two strings
    // registers a menu with no items.
    if (list == nullptr || list->count < 2)
        return kBadParameter;
    nlohmann::json items = nlohmann::json::array();
    for (uint32_t i = 2; i < list->count; ++i)
        items.push_back(list->strings[i]);
    project.addon["menus"].push_back(
        {{"id", menuId}, {"title", list->strings[0]}, {"submenu", list->strings[1]}, {"items", items}});
    return 0;
}

SvxError installMenuHandler(void* host, SvxToken token, int32_t menuId, SvxMenuHandler handler) {
    HOST_ENTRY("installMenuHandler")
    project.menuHandlers[menuId] = handler;
    return 0;
}

SvxError reportLine(void* host, SvxToken token, const char* format, int32_t withDialog, ...) {
    HOST_ENTRY("reportLine")
    if (format == nullptr)
        return kBadParameter;
    va_list arguments;
    // withDialog is the last named parameter, so the variable arguments start after it; its value
    // is otherwise unused.
    va_start(arguments, withDialog);
    va_list again;
    // A va_list cannot be read twice, so a copy is taken before the sizing call consumes the
    // original.
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    // The null-buffer call returns the length without the terminator, so one byte is added. The
    // pop_back below removes it again, and a negative length gives an empty line.
    std::string line(static_cast<std::size_t>(std::max(length, 0)) + 1, '\0');
    std::vsnprintf(line.data(), line.size(), format, again);
    va_end(again);
    line.pop_back();
    project.report.push_back(line);
    return 0;
}

SvxError processWindowOpen(void* host, SvxToken token, const char16_t* title, int32_t) {
    HOST_ENTRY("processWindowOpen")
    project.processWindows.push_back({utf8(title), false});
    project.processWindowOpened = std::chrono::steady_clock::now();
    return 0;
}

int32_t processWindowCancelled(void* host, SvxToken token) {
    HOST_ENTRY("processWindowCancelled")
    if (!project.processWindowOpened || project.processWindows.empty())
        return 0;
    if (!project.pollLog.empty())
        std::ofstream(project.pollLog, std::ios::app) << "poll\n";
    const bool late = project.cancelAfter &&
                      std::chrono::steady_clock::now() - *project.processWindowOpened >= *project.cancelAfter;
    std::error_code ignored;
    // The error_code overload treats a filesystem error as the file not existing.
    const bool signalled = !project.cancelWhenExists.empty() && std::filesystem::exists(project.cancelWhenExists, ignored);
    if (!late && !signalled)
        return 0;
    // Either trigger marks the latest window as cancelled and answers 1, every time it is polled
    // from then on.
    project.processWindows.back().cancelled = true;
    return 1;
}

SvxError processWindowClose(void* host, SvxToken token) {
    HOST_ENTRY("processWindowClose")
    project.processWindowOpened.reset();
    return 0;
}

SvxError processWindowProgress(void* host, SvxToken token, int64_t done, int64_t total, const char16_t* text) {
    HOST_ENTRY("processWindowProgress")
    if (!project.processWindowOpened || project.processWindows.empty())
        return kBadParameter;
    project.processWindows.back().progress.push_back({{"done", done}, {"total", total}, {"text", utf8(text)}});
    return 0;
}

SvxError runtimeClock(void* host, SvxToken token, double) {
    HOST_ENTRY("runtimeClock")
    return 0;
}

// Archicad undoes what a failed undoable command did; so does the simulator.
SvxError undoableCommand(void* host, SvxToken token, const char16_t* name, SvxCommandFunction command, void* context) {
    HOST_ENTRY("undoableCommand")
    const std::vector<Element> before = project.elements;
    const SvxError code = command(context);
    if (code != 0)
        project.elements = before;
    else
        project.undo.push_back(utf8(name));
    return code;
}

SvxError storySettings(void* host, SvxToken token, SvxStoryList* list) {
    HOST_ENTRY("storySettings")
    *list = SvxStoryList{};
    list->current = project.currentStory;
    list->count = static_cast<uint32_t>(project.stories.size());
    // first and last come from the smallest and largest story index, not from the order of the
    // vector; with no stories both stay 0.
    if (!project.stories.empty()) {
        auto [first, last] = std::minmax_element(project.stories.begin(), project.stories.end(),
                                                 [](const SvxStory& a, const SvxStory& b) { return a.index < b.index; });
        list->first = first->index;
        list->last = last->index;
    }
    // The array is allocated through newPointer, so storyListRelease can free it through
    // memoryFreePointer.
    list->stories = static_cast<SvxStory*>(project.newPointer(project.stories.size() * sizeof(SvxStory)));
    std::copy(project.stories.begin(), project.stories.end(), list->stories);
    return 0;
}

// Declared ahead because storyListRelease calls it before its definition.
SvxError memoryFreePointer(void* host, void* pointer);

SvxError storyListRelease(void* host, SvxToken token, SvxStoryList* list) {
    HOST_ENTRY("storyListRelease")
    const SvxError code = memoryFreePointer(host, list->stories);
    list->stories = nullptr;
    return code;
}

SvxError addLibraryFolder(void* host, SvxToken token, const SvxLocation* folder) {
    HOST_ENTRY("addLibraryFolder")
    if (folder == nullptr || !project.locations.contains(folder))
        return kBadParameter;
    if (std::find(project.libraryFolders.begin(), project.libraryFolders.end(), folder->path) ==
        project.libraryFolders.end())
        project.libraryFolders.push_back(folder->path);
    return 0;
}

SvxError builtInPartUniqueId(void* host, SvxToken token, int32_t builtInIndex, char* buffer, uint32_t size) {
    HOST_ENTRY("builtInPartUniqueId")
    if (builtInIndex != 122)
        return kBadId;
    // As Archicad does, the built-in part's unique id names the revision this host holds.
    copyText(buffer, size, "{6B3BC0D6-24D4-4E5F-A2B7-4F4A58F2B2DE}-{3F1C9A2E-7D45-4B88-9E01-C6A2D5B7E934}");
    return 0;
}

SvxError libraryPartCreate(void* host, SvxToken token, SvxLibraryPart* part) {
    HOST_ENTRY("libraryPartCreate")
    if (part->location == nullptr || !project.locations.contains(part->location))
        return kBadParameter;
    // A part left unfinished by a failed command stays as far as it was written.
    if (project.openPart)
        project.libraryParts.push_back(*project.openPart);
    project.openSection.reset();
    LibraryPart created;
    // Indices are 1-based positions: with two parts stored, the new part gets index 3. An
    // unfinished part pushed above counts too.
    created.index = static_cast<int32_t>(project.libraryParts.size()) + 1;
    created.name = utf8(part->documentName);
    created.location = part->location->path;
    created.parentUniqueId = fixedText(part->parentUniqueId, sizeof part->parentUniqueId);
    created.type = part->type;
    created.placeable = part->placeable != 0;
    part->index = created.index;
    project.openPart = created;
    return 0;
}

SvxError libraryPartSectionNew(void* host, SvxToken token, uint32_t code, int32_t subId) {
    HOST_ENTRY("libraryPartSectionNew")
    if (!project.openPart || project.openSection)
        return kBadParameter;
    project.openSection = Section{code, subId, {}};
    return 0;
}

SvxError libraryPartSectionWrite(void* host, SvxToken token, const char* bytes, int32_t length) {
    HOST_ENTRY("libraryPartSectionWrite")
    if (!project.openSection || length < 0)
        return kBadParameter;
    // Bytes are appended, so one section may be written over several calls.
    project.openSection->text.append(bytes, static_cast<std::size_t>(length));
    return 0;
}

SvxError libraryPartSectionEnd(void* host, SvxToken token) {
    HOST_ENTRY("libraryPartSectionEnd")
    if (!project.openSection)
        return kBadParameter;
    // Ending a section moves it into the open part.
    project.openPart->sections.push_back(*project.openSection);
    project.openSection.reset();
    return 0;
}

std::vector<Parameter> readParameters(const SvxMemory& memory) {
    std::vector<Parameter> parameters;
    // The memory is read as packed SvxParameter records; a trailing partial record is ignored, so
    // bytes for 2.5 records give two. memcpy avoids reading records at unaligned addresses.
    for (std::size_t offset = 0; offset + sizeof(SvxParameter) <= memory.bytes.size(); offset += sizeof(SvxParameter)) {
        SvxParameter record;
        std::memcpy(&record, memory.bytes.data() + offset, sizeof record);
        parameters.push_back({fixedText(record.name, sizeof record.name), record.type, record.isArray != 0,
                              record.value, fixedText(record.description, sizeof record.description)});
    }
    return parameters;
}

SvxHandle writeParameters(Project& project, const std::vector<Parameter>& parameters) {
    SvxHandle handle = project.newMemory(parameters.size() * sizeof(SvxParameter));
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        // Each record starts zeroed, so unused name and description bytes are zero and truncated
        // text stays terminated.
        SvxParameter record{};
        copyText(record.name, sizeof record.name, parameters[i].name);
        record.type = parameters[i].type;
        record.isArray = parameters[i].isArray ? 1 : 0;
        record.value = parameters[i].value;
        copyText(record.description, sizeof record.description, parameters[i].description);
        std::memcpy(handle->bytes.data() + i * sizeof record, &record, sizeof record);
    }
    return handle;
}

SvxError libraryPartSectionAdd(void* host, SvxToken token, uint32_t code, int32_t subId, SvxHandle section) {
    HOST_ENTRY("libraryPartSectionAdd")
    if (!project.openPart || section == nullptr || !project.memory.contains(section))
        return kBadParameter;
    Section added{code, subId, {}};
    // A section with this FourCC is parsed as parameters, which replace the part's list; its text
    // is their names, one per line. Any other section is stored as raw bytes.
    if (code == SVX_FOURCC('D', 'R', 'A', 'P')) {
        project.openPart->parameters = readParameters(*section);
        for (const Parameter& parameter : project.openPart->parameters)
            added.text += parameter.name + "\n";
    } else {
        added.text.assign(reinterpret_cast<const char*>(section->bytes.data()), section->bytes.size());
    }
    project.openPart->sections.push_back(added);
    return 0;
}

SvxError libraryPartSave(void* host, SvxToken token, SvxLibraryPart* part) {
    HOST_ENTRY("libraryPartSave")
    if (!project.openPart || part->index != project.openPart->index || project.openSection)
        return kBadParameter;
    project.libraryParts.push_back(*project.openPart);
    project.openPart.reset();
    return 0;
}

SvxError parameterSection(void* host, SvxToken token, SvxHandle parameters, double, double, SvxHandle* section) {
    HOST_ENTRY("parameterSection")
    if (parameters == nullptr || !project.memory.contains(parameters))
        return kBadParameter;
    *section = writeParameters(project, readParameters(*parameters));
    return 0;
}

SvxError libraryPartParameters(void* host, SvxToken token, int32_t partIndex, double* a, double* b,
                               SvxHandle* parameters) {
    HOST_ENTRY("libraryPartParameters")
    const LibraryPart* part = project.findPart(partIndex);
    if (part == nullptr)
        return kBadId;
    *a = 1.0;
    *b = 1.0;
    *parameters = writeParameters(project, part->parameters);
    return 0;
}

void toRecord(const Element& element, SvxElement& record) {
    // The record is zeroed first, so fields that the element does not set come out as zero.
    record = SvxElement{};
    copyText(record.guid.text, sizeof record.guid.text, element.guid);
    record.type = element.type;
    record.libraryPart = element.libraryPart;
    record.story = element.story;
    record.x = element.x;
    record.y = element.y;
    record.elevation = element.elevation;
    record.angle = element.angle;
    record.xRatio = element.xRatio;
    record.yRatio = element.yRatio;
    record.mirrored = element.mirrored ? 1 : 0;
    record.fixedSize = element.fixedSize ? 1 : 0;
}

SvxError elementDefaults(void* host, SvxToken token, int32_t type, SvxElement* record, SvxHandle* parameters) {
    HOST_ENTRY("elementDefaults")
    Element defaults;
    defaults.type = type;
    defaults.story = project.currentStory;
    defaults.angle = 0.25; // the last object's settings linger in Archicad's defaults
    defaults.mirrored = true;
    defaults.xRatio = 0.5;
    defaults.yRatio = 0.5;
    toRecord(defaults, *record);
    *parameters = writeParameters(project, {{"A", SVX_PARAM_LENGTH, false, 0.5, "width"}});
    return 0;
}

SvxError elementGet(void* host, SvxToken token, SvxElement* record) {
    HOST_ENTRY("elementGet")
    const Element* element = project.findElement(fixedText(record->guid.text, sizeof record->guid.text));
    if (element == nullptr)
        return kBadId;
    toRecord(*element, *record);
    return 0;
}

SvxError elementParameters(void* host, SvxToken token, const SvxGuid* guid, SvxHandle* parameters) {
    HOST_ENTRY("elementParameters")
    const Element* element = project.findElement(fixedText(guid->text, sizeof guid->text));
    if (element == nullptr)
        return kBadId;
    *parameters = writeParameters(project, element->parameters);
    return 0;
}

void fromRecord(const SvxElement& record, Element& element) {
    element.type = record.type;
    element.libraryPart = record.libraryPart;
    element.story = record.story;
    element.x = record.x;
    element.y = record.y;
    element.elevation = record.elevation;
    element.angle = record.angle;
    element.xRatio = record.xRatio;
    element.yRatio = record.yRatio;
    element.mirrored = record.mirrored != 0;
    element.fixedSize = record.fixedSize != 0;
}

SvxError elementCreate(void* host, SvxToken token, SvxElement* record, SvxHandle parameters) {
    HOST_ENTRY("elementCreate")
    if (parameters == nullptr || !project.memory.contains(parameters))
        return kBadParameter;
    const LibraryPart* part = project.findPart(record->libraryPart);
    // Only objects from a placeable library part may be created.
    if (record->type != SVX_ELEMENT_OBJECT || part == nullptr || !part->placeable)
        return kBadParameter;
    Element element;
    fromRecord(*record, element);
    // A new GUID is given to each element, and the record is written back so the caller learns it.
    element.guid = platform::newGuid();
    element.parameters = readParameters(*parameters);
    project.elements.push_back(element);
    toRecord(element, *record);
    return 0;
}

SvxError elementChange(void* host, SvxToken token, SvxElement* record, SvxHandle parameters, uint32_t mask,
                       int32_t) {
    HOST_ENTRY("elementChange")
    Element* element = project.findElement(fixedText(record->guid.text, sizeof record->guid.text));
    // An unknown GUID is a bad id even when the handle is invalid, because the element is looked
    // up first.
    if (element == nullptr)
        return kBadId;
    if (parameters == nullptr || !project.memory.contains(parameters))
        return kBadParameter;
    // Only the library part, under its mask bit, and the parameters change; the record's other
    // fields are ignored.
    if ((mask & SVX_CHANGE_LIBRARY_PART) != 0) {
        if (project.findPart(record->libraryPart) == nullptr)
            return kBadParameter;
        element->libraryPart = record->libraryPart;
    }
    element->parameters = readParameters(*parameters);
    return 0;
}

SvxError elementUserDataSet(void* host, SvxToken token, const SvxGuid* guid, const SvxUserData* data) {
    HOST_ENTRY("elementUserDataSet")
    Element* element = project.findElement(fixedText(guid->text, sizeof guid->text));
    if (element == nullptr)
        return kBadId;
    if (data->data == nullptr || !project.memory.contains(data->data))
        return kBadParameter;
    const std::vector<std::byte>& bytes = data->data->bytes;
    // The handle's bytes are copied into a string, so the add-on may free the handle afterwards.
    element->userData = UserData{data->version, data->platform, data->flags,
                                 std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())};
    return 0;
}

SvxError elementUserDataGet(void* host, SvxToken token, const SvxGuid* guid, SvxUserData* data) {
    HOST_ENTRY("elementUserDataGet")
    const Element* element = project.findElement(fixedText(guid->text, sizeof guid->text));
    if (element == nullptr)
        return kBadId;
    // An element that never had user data set answers kNoUserData.
    if (!element->userData)
        return kNoUserData;
    data->version = element->userData->version;
    data->platform = element->userData->platform;
    data->flags = element->userData->flags;
    // Each read hands out a fresh copy in new memory.
    data->data = project.newMemory(element->userData->bytes.size());
    std::memcpy(data->data->bytes.data(), element->userData->bytes.data(), element->userData->bytes.size());
    return 0;
}

SvxError selection(void* host, SvxToken token, int32_t, int32_t, int32_t, SvxSelection* selected) {
    HOST_ENTRY("selection")
    *selected = SvxSelection{};
    selected->count = static_cast<uint32_t>(project.selection.size());
    // The GUID array comes from newPointer and is freed through memoryFreePointer; the marquee is
    // an empty memory handle.
    selected->elements = static_cast<SvxGuid*>(project.newPointer(project.selection.size() * sizeof(SvxGuid)));
    for (std::size_t i = 0; i < project.selection.size(); ++i)
        copyText(selected->elements[i].text, sizeof selected->elements[i].text, project.selection[i]);
    selected->marquee = project.newMemory(0);
    return 0;
}

constexpr uint32_t kImportCommand = SVX_FOURCC('P', 'C', 'I', 'N');

bool isImporter(const SvxModuleId* module, uint32_t command) {
    // Only one fixed module identity together with the import command counts as the importer.
    return module != nullptr && module->developerId == 1198731108u && module->localId == 797613762u &&
           command == kImportCommand;
}

SvxError addOnCommandAvailable(void* host, SvxToken token, const SvxModuleId* module, uint32_t command, int32_t) {
    HOST_ENTRY("addOnCommandAvailable")
    return isImporter(module, command) && project.importerAvailable ? 0 : kModuleMissing;
}

SvxError paramListCreate(void* host, SvxToken token, SvxParamList** list) {
    HOST_ENTRY("paramListCreate")
    auto created = std::make_unique<SvxParamList>();
    *list = created.get();
    // The project owns each list, keyed by its raw address; paramListFree erases it, which also
    // destroys it.
    project.paramLists.emplace(created.get(), std::move(created));
    return 0;
}

SvxError paramListAddPointer(void* host, SvxToken token, SvxParamList* list, const char* name, int32_t type,
                             void* value) {
    HOST_ENTRY("paramListAddPointer")
    if (!project.paramLists.contains(list) || type != SVX_PARAM_POINTER || name == nullptr)
        return kBadParameter;
    list->pointers.emplace_back(name, value);
    return 0;
}

SvxError paramListFree(void* host, SvxToken token, SvxParamList* list) {
    HOST_ENTRY("paramListFree")
    return project.paramLists.erase(list) == 1 ? 0 : kBadParameter;
}

const SvxLocation* namedLocation(const Project& project, const SvxParamList& list, std::string_view name) {
    // Returns the first pointer under the name that is a live location; other entries with that
    // name are skipped.
    for (const auto& [key, value] : list.pointers)
        if (key == name && project.locations.contains(static_cast<const SvxLocation*>(value)))
            return static_cast<const SvxLocation*>(value);
    return nullptr;
}

SvxError addOnCommandCall(void* host, SvxToken token, const SvxModuleId* module, uint32_t command, int32_t,
                          SvxParamList* list, void* result, int32_t) {
    HOST_ENTRY("addOnCommandCall")
    if (!isImporter(module, command) || !project.importerAvailable)
        return kModuleMissing;
    if (!project.paramLists.contains(list) || result == nullptr)
        return kBadParameter;
    const SvxLocation* source = namedLocation(project, *list, "PCToImportLoc");
    const SvxLocation* target = namedLocation(project, *list, "PCTargetLoc");
    if (source == nullptr || target == nullptr)
        return kBadParameter;
    // The result pointer is treated as a double, and the import itself is left to
    // importPointCloud.
    return importPointCloud(source->path, target->path, static_cast<double*>(result));
}

SvxError memoryNew(void* host, SvxToken token, uint64_t size, SvxHandle* handle) {
    HOST_ENTRY("memoryNew")
    *handle = project.newMemory(static_cast<std::size_t>(size));
    return 0;
}

void* memoryData(void* host, SvxHandle handle) {
    // For an unknown handle this gives null. These accessors take no token and skip fault
    // injection.
    return of(host).memory.contains(handle) ? handle->bytes.data() : nullptr;
}

uint64_t memorySize(void* host, SvxHandle handle) {
    return of(host).memory.contains(handle) ? handle->bytes.size() : 0;
}

SvxError memoryFree(void* host, SvxHandle handle) {
    // Frees only handles this project created and still holds; anything else is a bad parameter.
    return of(host).memory.erase(handle) == 1 ? 0 : kBadParameter;
}

SvxError memoryFreePointer(void* host, void* pointer) {
    return of(host).pointers.erase(pointer) == 1 ? 0 : kBadParameter;
}

SvxError locationCreate(void* host, SvxToken token, const char* path, SvxLocation** location) {
    HOST_ENTRY("locationCreate")
    auto created = std::make_unique<SvxLocation>(SvxLocation{path});
    *location = created.get();
    project.locations.emplace(created.get(), std::move(created));
    return 0;
}

SvxError locationFree(void* host, SvxLocation* location) {
    return of(host).locations.erase(location) == 1 ? 0 : kBadParameter;
}

SvxError messageBox(void* host, SvxToken token, const char16_t* title, const char16_t* text, int32_t icon) {
    HOST_ENTRY("messageBox")
    project.messageBoxes.push_back(
        {{"title", utf8(title)}, {"icon", icon == SVX_ICON_ERROR ? "error" : "information"}, {"text", utf8(text)}});
    return 0;
}

int32_t fileDialog(void* host, SvxToken token, SvxFileDialog* dialog) {
    Project& project = of(host);
    // No fault injection here; a foreign token answers 0, as if the dialog were cancelled.
    if (!project.tokenValid(token))
        return 0;
    std::optional<std::string> answer;
    // Answers are taken in the order the script queued them; an empty queue or a queued null means
    // the user cancelled.
    if (!project.dialogAnswers.empty()) {
        answer = project.dialogAnswers.front();
        project.dialogAnswers.pop_front();
    }
    std::u16string path;
    if (answer)
        path = platform::utf8ToUtf16(*answer, "Invalid UTF-8 in a dialog answer");
    // A buffer of 10 units holds at most 9 units of path plus the terminator; a longer answer is
    // recorded as a cancel.
    if (answer && path.size() + 1 > dialog->pathUnits)
        answer.reset(); // the dialog refuses a path longer than its buffer
    project.dialogs.push_back({{"kind", dialog->save != 0 ? "save" : "open"},
                               {"title", utf8(dialog->title)},
                               {"filter", utf8(dialog->filterName) + "|" + utf8(dialog->pattern)},
                               {"answer", answer ? nlohmann::json(*answer) : nlohmann::json(nullptr)}});
    if (!answer)
        return 0;
    // The units are copied only after the length check, so the path and its terminator fit the
    // buffer.
    std::copy(path.begin(), path.end(), dialog->path);
    dialog->path[path.size()] = u'\0';
    return 1;
}

// The queued answer, or, like closing the dialog, the second button.
SvxError askQuestion(void* host, SvxToken token, const char16_t* title, const char16_t* text,
                     const char16_t* const* answers, int32_t* answer) {
    HOST_ENTRY("askQuestion")
    if (title == nullptr || text == nullptr || answers == nullptr || answer == nullptr)
        return kBadParameter;
    nlohmann::json buttons = nlohmann::json::array();
    for (int i = 0; i < 3; ++i)
        buttons.push_back(answers[i] != nullptr ? nlohmann::json(utf8(answers[i])) : nlohmann::json(nullptr));
    *answer = 2;
    if (!project.questionAnswers.empty()) {
        *answer = project.questionAnswers.front();
        project.questionAnswers.pop_front();
    }
    if (*answer < 1 || *answer > 3 || buttons[static_cast<std::size_t>(*answer - 1)].is_null())
        return kBadParameter;
    project.questions.push_back({{"title", utf8(title)}, {"text", utf8(text)}, {"answers", buttons}, {"answer", *answer}});
    return 0;
}

SvxError projectDataGet(void* host, SvxToken token, const char* name, SvxHandle* data) {
    HOST_ENTRY("projectDataGet")
    if (name == nullptr || data == nullptr)
        return kBadParameter;
    *data = nullptr;
    const auto stored = project.projectData.find(name);
    if (stored == project.projectData.end())
        return SVX_NO_PROJECT_DATA;
    *data = project.newMemory(stored->second.size());
    std::memcpy((*data)->bytes.data(), stored->second.data(), stored->second.size());
    return 0;
}

SvxError projectDataSet(void* host, SvxToken token, const char* name, SvxHandle data) {
    HOST_ENTRY("projectDataSet")
    if (name == nullptr || data == nullptr || !project.memory.contains(data))
        return kBadParameter;
    // Setting a name again replaces its bytes.
    project.projectData[name].assign(reinterpret_cast<const char*>(data->bytes.data()), data->bytes.size());
    return 0;
}

#undef HOST_ENTRY

} // namespace

void fillHostTable(SvxHostTable& table, Project& project) {
    // The table is zeroed first, so any entry not assigned below is null; size records the full
    // table's length.
    table = SvxHostTable{};
    table.size = sizeof table;
    table.host = &project;
    table.resourceString = resourceString;
    table.registerMenu = registerMenu;
    table.installMenuHandler = installMenuHandler;
    table.reportLine = reportLine;
    table.processWindowOpen = processWindowOpen;
    table.processWindowCancelled = processWindowCancelled;
    table.processWindowClose = processWindowClose;
    table.runtimeClock = runtimeClock;
    table.undoableCommand = undoableCommand;
    table.storySettings = storySettings;
    table.storyListRelease = storyListRelease;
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
    table.elementDefaults = elementDefaults;
    table.elementGet = elementGet;
    table.elementParameters = elementParameters;
    table.elementCreate = elementCreate;
    table.elementChange = elementChange;
    table.elementUserDataSet = elementUserDataSet;
    table.elementUserDataGet = elementUserDataGet;
    table.selection = selection;
    table.addOnCommandAvailable = addOnCommandAvailable;
    table.paramListCreate = paramListCreate;
    table.paramListAddPointer = paramListAddPointer;
    table.paramListFree = paramListFree;
    table.addOnCommandCall = addOnCommandCall;
    table.memoryNew = memoryNew;
    table.memoryData = memoryData;
    table.memorySize = memorySize;
    table.memoryFree = memoryFree;
    table.memoryFreePointer = memoryFreePointer;
    table.locationCreate = locationCreate;
    table.locationFree = locationFree;
    table.messageBox = messageBox;
    table.fileDialog = fileDialog;
    table.processWindowProgress = processWindowProgress;
    table.projectDataGet = projectDataGet;
    table.projectDataSet = projectDataSet;
    table.askQuestion = askQuestion;
}

// The table as a host of an older interface hands it over: it ends with the named entry, and
// what came later is missing.
void shortenHostTable(SvxHostTable& table, const std::string& lastEntry) {
    struct Entry {
        const char* name;
        std::size_t end;
    };
    // Each entry's end is its offset plus its size, which is the table size an older host would
    // report with that entry last.
    static const Entry kEntries[] = {
        {"fileDialog", offsetof(SvxHostTable, fileDialog) + sizeof(SvxHostTable::fileDialog)},
        {"processWindowProgress",
         offsetof(SvxHostTable, processWindowProgress) + sizeof(SvxHostTable::processWindowProgress)},
        {"projectDataGet", offsetof(SvxHostTable, projectDataGet) + sizeof(SvxHostTable::projectDataGet)},
        {"projectDataSet", offsetof(SvxHostTable, projectDataSet) + sizeof(SvxHostTable::projectDataSet)},
        {"askQuestion", offsetof(SvxHostTable, askQuestion) + sizeof(SvxHostTable::askQuestion)},
    };
    for (const Entry& entry : kEntries)
        if (lastEntry == entry.name) {
            // Every byte after the entry is zeroed, so later entries read as null. A name not
            // listed throws; for "projectDataGet", projectDataSet and askQuestion come out null.
            table.size = static_cast<uint32_t>(entry.end);
            std::memset(reinterpret_cast<char*>(&table) + entry.end, 0, sizeof table - entry.end);
            return;
        }
    throw std::runtime_error("Unknown host table entry " + lastEntry);
}

} // namespace archicad_sim
