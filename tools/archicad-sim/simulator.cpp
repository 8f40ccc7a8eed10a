// The simulated project, its state document, the module's lifecycle and the script's steps.
#include "addon_module.h"
#include "project.h"
#include "render.h"

#include "platform/text.h"

#include <stdexcept>

namespace archicad_sim {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The only menu the simulator dispatches to: a "menu" step looks up the handler installed under
// this number and passes the step's value as the item.
constexpr int32_t kMenu = 32501;

// Any type code other than length or boolean is written as "real", so an unexpected code read back
// from the add-on leaves the document as a real parameter.
const char* parameterTypeName(int32_t type) {
    switch (type) {
    case SVX_PARAM_LENGTH: return "length";
    case SVX_PARAM_BOOLEAN: return "boolean";
    default: return "real";
    }
}

// Reverse of parameterTypeName for the three names it writes; any other name throws, so a misspelt
// type stops reading the state.
int32_t parameterType(const std::string& name) {
    if (name == "length")
        return SVX_PARAM_LENGTH;
    if (name == "boolean")
        return SVX_PARAM_BOOLEAN;
    if (name == "real")
        return SVX_PARAM_REAL;
    throw std::runtime_error("Unknown parameter type " + name);
}

// Booleans become 1 or 0, so true is stored as 1.0; a string or other non-number makes get<double>
// throw.
double numberOf(const json& value) {
    return value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>();
}

// Missing members default to a real, non-array parameter with value 0 and an empty description;
// only "name" is required.
std::vector<Parameter> parametersFrom(const json& list) {
    std::vector<Parameter> parameters;
    for (const json& item : list)
        parameters.push_back({item.at("name").get<std::string>(), parameterType(item.value("type", "real")),
                              item.value("array", false), numberOf(item.value("value", json(0))),
                              item.value("description", "")});
    return parameters;
}

json parametersTo(const std::vector<Parameter>& parameters) {
    json list = json::array();
    for (const Parameter& parameter : parameters) {
        json item = {{"name", parameter.name},
                     {"type", parameterTypeName(parameter.type)},
                     {"value", parameter.value},
                     {"description", parameter.description}};
        // "array" is written only when true, matching the false default in parametersFrom, so a
        // state written and read back keeps the same parameters.
        if (parameter.isArray)
            item["array"] = true;
        list.push_back(item);
    }
    return list;
}

// Splits the code into four characters, highest byte first, so section codes appear as text in the
// state document.
std::string fourCharacters(uint32_t code) {
    return {static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8),
            static_cast<char>(code)};
}

// Anything but exactly four characters throws, so a section code in the state cannot be truncated
// or padded silently.
uint32_t fourCharacterCode(const std::string& text) {
    if (text.size() != 4)
        throw std::runtime_error("A section code has four characters: " + text);
    return SVX_FOURCC(text[0], text[1], text[2], text[3]);
}

// User data is stored as hex text in the document; bytesOfHex turns it back into bytes when a
// state is read.
std::string hexOf(const std::string& bytes) {
    return platform::hexText(std::span(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
}

// Reads two characters at a time as one base-16 byte, so "4a6b" gives the bytes 0x4a and 0x6b; a
// lone final character is dropped.
std::string bytesOfHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Only objects and walls are known; state() writes every element that is not a wall as "object".
int32_t elementType(const std::string& name) {
    if (name == "object")
        return SVX_ELEMENT_OBJECT;
    if (name == "wall")
        return SVX_ELEMENT_WALL;
    throw std::runtime_error("Unknown element type " + name);
}

// Every key is optional. Without "stories" the Project's default single story (index 0, level 0)
// stays; otherwise the list replaces it. Parts and elements are appended, so this runs once, on a
// fresh Project.
void readProject(Simulator::Project& project, const json& state) {
    if (state.contains("stories")) {
        project.stories.clear();
        for (const json& story : state["stories"])
            project.stories.push_back({story.at("index").get<int32_t>(), story.at("level").get<double>()});
    }
    project.currentStory = state.value("current_story", 0);
    project.importerAvailable = state.value("importer_available", true);
    project.projectData = state.value("project_data", std::map<std::string, std::string>{});
    project.hostTableEndsAt = state.value("host_table_ends_at", "");
    project.libraryFolders = state.value("library_folders", std::vector<std::string>{});
    for (const json& item : state.value("library_parts", json::array())) {
        LibraryPart part;
        part.index = item.at("index").get<int32_t>();
        part.name = item.value("name", "");
        part.location = item.value("location", "");
        part.parentUniqueId = item.value("parent_unique_id", "");
        part.type = item.value("type", SVX_PART_OBJECT);
        part.placeable = item.value("placeable", true);
        for (const json& section : item.value("sections", json::array()))
            part.sections.push_back({fourCharacterCode(section.at("code").get<std::string>()),
                                     section.value("sub_id", 0), section.value("text", "")});
        part.parameters = parametersFrom(item.value("parameters", json::array()));
        project.libraryParts.push_back(part);
    }
    for (const json& item : state.value("elements", json::array())) {
        Element element;
        element.guid = item.at("guid").get<std::string>();
        element.type = elementType(item.value("type", "object"));
        element.libraryPart = item.value("library_part", 0);
        element.story = item.value("story", 0);
        element.x = item.value("x", 0.0);
        element.y = item.value("y", 0.0);
        element.elevation = item.value("elevation", 0.0);
        element.angle = item.value("angle", 0.0);
        element.parameters = parametersFrom(item.value("parameters", json::array()));
        const json userData = item.value("user_data", json(nullptr));
        // A present user data record defaults to version 1, platform 0, flags 0 and no bytes; null
        // or absent leaves the element without user data, which kNoUserData-style lookups rely on.
        if (!userData.is_null())
            element.userData = UserData{userData.value("version", 1), userData.value("platform", 0),
                                        userData.value("flags", 0u), bytesOfHex(userData.value("data_hex", ""))};
        project.elements.push_back(element);
    }
    project.selection = state.value("selection", std::vector<std::string>{});
    project.undo = state.value("undo", std::vector<std::string>{});
    project.report = state.value("report", std::vector<std::string>{});
    project.messageBoxes = state.value("message_boxes", json::array());
    project.dialogs = state.value("dialogs", json::array());
    project.questions = state.value("questions", json::array());
    for (const json& window : state.value("process_windows", json::array()))
        project.processWindows.push_back({window.value("title", ""), window.value("cancelled", false),
                                          window.value("progress", json::array())});
    // The whole record is replaced when present; load() later overwrites its name, description and
    // type from the add-on.
    if (state.contains("addon"))
        project.addon = state["addon"];
    project.renders = state.value("renders", json::array());
}

// Throws when the module lacks the export, so a required entry point missing from the add-on stops
// loading with its name in the message.
template <class Symbol> Symbol symbolOf(void* module, const char* name) {
    void* address = moduleSymbol(module, name);
    if (address == nullptr)
        throw std::runtime_error(std::string("The add-on does not export ") + name);
    return reinterpret_cast<Symbol>(address);
}

// Any nonzero code from the add-on counts as failure and becomes an exception naming the step.
void check(SvxError code, const char* step) {
    if (code != 0)
        throw std::runtime_error(std::string("The add-on's ") + step + " returned " + std::to_string(code));
}

} // namespace

// Faults are queued per operation name by "fail" steps and each is used once, in order: after two
// fail steps with codes A then B, calls return A, then B, then 0 for success.
SvxError Simulator::Project::takeFault(const char* operation) {
    const auto found = faults.find(operation);
    if (found == faults.end() || found->second.empty())
        return 0;
    const SvxError code = found->second.front();
    found->second.pop_front();
    return code;
}

// Linear search returning the first element with this guid, or null when none matches.
Element* Simulator::Project::findElement(const std::string& guid) {
    for (Element& element : elements)
        if (element.guid == guid)
            return &element;
    return nullptr;
}

LibraryPart* Simulator::Project::findPart(int32_t index) {
    for (LibraryPart& part : libraryParts)
        if (part.index == index)
            return &part;
    return nullptr;
}

// The handle is the address of the owned SvxMemory and also its key in the map, so it stays valid
// until that entry is erased and counts toward host_objects_held meanwhile.
SvxHandle Simulator::Project::newMemory(std::size_t size) {
    auto created = std::make_unique<SvxMemory>();
    created->bytes.resize(size);
    SvxHandle handle = created.get();
    memory.emplace(handle, std::move(created));
    return handle;
}

// A zero size still gets one byte, so every pointer handed out is a distinct non-null key; moving
// the vector into the map keeps its buffer, so the returned address stays valid.
void* Simulator::Project::newPointer(std::size_t size) {
    std::vector<std::byte> block(size == 0 ? 1 : size);
    void* pointer = block.data();
    pointers.emplace(pointer, std::move(block));
    return pointer;
}

// The state is read before the table is filled so that hostTableEndsAt is known when the table is
// cut to an older host's length.
Simulator::Simulator(const json& state) : project_(std::make_unique<Project>()) {
    readProject(*project_, state);
    fillHostTable(project_->table, *project_);
    if (!project_->hostTableEndsAt.empty())
        shortenHostTable(project_->table, project_->hostTableEndsAt);
}

// unload() throws when the add-on's release fails; a destructor must not let that escape.
Simulator::~Simulator() {
    try {
        unload();
    } catch (...) {
    }
}

// Order matters: the add-on gets its entry record filled and versions checked before it receives
// the host table, then it sees the environment, registers, and is initialized with the token the
// host will accept.
void Simulator::load(const fs::path& addon) {
    Project& project = *project_;
    project.module = loadModule(addon);
    const auto exported = symbolOf<SvxGetExportedFuncAddrs>(project.module, "GetExportedFuncAddrs");
    const auto imported = symbolOf<SvxSetImportedFuncAddrs>(project.module, "SetImportedFuncAddrs");
    // Unlike the two entry points, resources are optional and stay null when the module does not
    // export them.
    project.resources = static_cast<const SvxResources*>(moduleSymbol(project.module, SVX_RESOURCES_SYMBOL));

    exported(&project.entry);
    if (project.entry.interfaceVersion != SVX_INTERFACE_VERSION || project.entry.hostVersion != SVX_HOST_VERSION)
        throw std::runtime_error("The add-on was built for another interface version");
    check(imported(&project.table), "SetImportedFuncAddrs");
    SvxEnvironment environment{};
    const int32_t type = project.entry.checkEnvironment(&environment);
    // Name, description and type are recorded before the refusal check, so a state written after a
    // refused load still shows what the add-on reported.
    project.addon["name"] = environment.name;
    project.addon["description"] = environment.description;
    project.addon["type"] = type;
    if (type == 0)
        throw std::runtime_error("The add-on refused the environment");
    check(project.entry.registerInterface(), "interface registration");
    // The address of tokenMarker becomes the token; tokenValid accepts only this address or null.
    check(project.entry.initialize(&project.tokenMarker), "initialization");
}

void Simulator::unload() {
    Project& project = *project_;
    if (project.module == nullptr)
        return;
    // freeData is optional and counts as success when absent. Its result is checked only after the
    // module is unloaded and cleared, so a failed release still leaves the simulator unloaded and
    // a second unload returns at once.
    const SvxError released = project.entry.freeData != nullptr ? project.entry.freeData() : 0;
    // Handlers point into the module's code, so they are dropped before the module goes away.
    project.menuHandlers.clear();
    unloadModule(project.module);
    project.module = nullptr;
    check(released, "data release");
}

// Each step is a one-member object whose key picks the action. "dialog", "answer", "fail" and the
// cancel steps only queue arrangements that later host calls consume; "menu" is what runs the
// add-on.
void Simulator::runStep(const json& step) {
    Project& project = *project_;
    if (!step.is_object() || step.size() != 1)
        throw std::runtime_error("A script step is an object with one member: " + step.dump());
    const std::string name = step.begin().key();
    const json& value = step.begin().value();
    if (name == "menu") {
        const auto handler = project.menuHandlers.find(kMenu);
        if (handler == project.menuHandlers.end())
            throw std::runtime_error("The add-on installed no menu handler");
        // A step {"menu": 2} calls the handler with item 2.
        const SvxMenuParams params{kMenu, value.get<int32_t>()};
        handler->second(&params);
    } else if (name == "dialog") {
        project.dialogAnswers.push_back(value.is_null() ? std::nullopt
                                                        : std::optional<std::string>(value.get<std::string>()));
    } else if (name == "answer") {
        project.questionAnswers.push_back(value.get<int32_t>());
    } else if (name == "select") {
        project.selection = value.get<std::vector<std::string>>();
    } else if (name == "move") {
        Element* element = project.findElement(value.at("element").get<std::string>());
        if (element == nullptr)
            throw std::runtime_error("No element " + value.at("element").dump());
        // Coordinates left out of the step keep their current values.
        element->x = value.value("x", element->x);
        element->y = value.value("y", element->y);
        element->elevation = value.value("elevation", element->elevation);
    } else if (name == "set_parameter") {
        Element* element = project.findElement(value.at("element").get<std::string>());
        if (element == nullptr)
            throw std::runtime_error("No element " + value.at("element").dump());
        const std::string parameterName = value.at("name").get<std::string>();
        // Only a parameter already on the element can change; one that exists only in the library
        // part's defaults makes the step fail.
        bool found = false;
        for (Parameter& parameter : element->parameters)
            if (parameter.name == parameterName) {
                parameter.value = numberOf(value.at("value"));
                found = true;
                break;
            }
        if (!found)
            throw std::runtime_error("The element has no parameter " + parameterName);
    } else if (name == "set_story") {
        project.currentStory = value.get<int32_t>();
    } else if (name == "cancel_process_after_ms") {
        project.cancelAfter = std::chrono::milliseconds(value.get<std::int64_t>());
    } else if (name == "cancel_process_when_exists") {
        project.cancelWhenExists = platform::pathFromUtf8(value.get<std::string>());
    } else if (name == "record_polls") {
        project.pollLog = platform::pathFromUtf8(value.get<std::string>());
    } else if (name == "render") {
        // The story defaults to the current one, so a preceding "set_story" step picks the story
        // rendered.
        const int32_t story = value.value("story", project.currentStory);
        const gdl_render::PointStyle style{value.value("splats", false)};
        std::optional<gdl_render::Extent> planFrame;
        if (value.contains("plan_frame")) {
            const json& frame = value.at("plan_frame");
            planFrame = gdl_render::Extent{frame.at("min").at(0).get<double>(), frame.at("min").at(1).get<double>(), 0,
                                           frame.at("max").at(0).get<double>(), frame.at("max").at(1).get<double>(), 0,
                                           false};
        }
        // Rendering works from state(), so it sees the project exactly as the written document
        // would, including user data turned to hex.
        for (const json& record : renderBridgeObjects(
                 state(), platform::pathFromUtf8(value.at("folder").get<std::string>()), story, style, planFrame))
            project.renders.push_back(record);
    } else if (name == "fail") {
        project.faults[value.at("operation").get<std::string>()].push_back(value.at("code").get<SvxError>());
    } else {
        throw std::runtime_error("Unknown script step " + name);
    }
}

// The inverse of readProject: every key it reads is written back, so the output can serve as the
// state for another run.
json Simulator::state() const {
    const Project& project = *project_;
    json state = json::object();
    state["stories"] = json::array();
    for (const SvxStory& story : project.stories)
        state["stories"].push_back({{"index", story.index}, {"level", story.level}});
    state["current_story"] = project.currentStory;
    state["importer_available"] = project.importerAvailable;
    state["project_data"] = project.projectData;
    // Written only when set, matching readProject's empty default, so a full-length table leaves
    // no key behind.
    if (!project.hostTableEndsAt.empty())
        state["host_table_ends_at"] = project.hostTableEndsAt;
    state["addon"] = project.addon;
    state["library_folders"] = project.libraryFolders;
    state["library_parts"] = json::array();
    for (const LibraryPart& part : project.libraryParts) {
        json sections = json::array();
        for (const Section& section : part.sections)
            sections.push_back({{"code", fourCharacters(section.code)}, {"sub_id", section.subId}, {"text", section.text}});
        state["library_parts"].push_back({{"index", part.index},
                                          {"name", part.name},
                                          {"location", part.location},
                                          {"parent_unique_id", part.parentUniqueId},
                                          {"type", part.type},
                                          {"placeable", part.placeable},
                                          {"sections", sections},
                                          {"parameters", parametersTo(part.parameters)}});
    }
    state["elements"] = json::array();
    for (const Element& element : project.elements) {
        json userData = nullptr;
        if (element.userData)
            userData = {{"version", element.userData->version},
                        {"platform", element.userData->platform},
                        {"flags", element.userData->flags},
                        {"data_hex", hexOf(element.userData->bytes)}};
        state["elements"].push_back({{"guid", element.guid},
                                     {"type", element.type == SVX_ELEMENT_WALL ? "wall" : "object"},
                                     {"library_part", element.libraryPart},
                                     {"story", element.story},
                                     {"x", element.x},
                                     {"y", element.y},
                                     {"elevation", element.elevation},
                                     {"angle", element.angle},
                                     {"x_ratio", element.xRatio},
                                     {"y_ratio", element.yRatio},
                                     {"mirrored", element.mirrored},
                                     {"parameters", parametersTo(element.parameters)},
                                     {"user_data", userData}});
    }
    state["selection"] = project.selection;
    state["undo"] = project.undo;
    state["report"] = project.report;
    state["message_boxes"] = project.messageBoxes;
    state["dialogs"] = project.dialogs;
    state["questions"] = project.questions;
    state["process_windows"] = json::array();
    for (const ProcessWindow& window : project.processWindows) {
        json shown = {{"title", window.title}, {"cancelled", window.cancelled}};
        // Progress is omitted when the window showed none.
        if (!window.progress.empty())
            shown["progress"] = window.progress;
        state["process_windows"].push_back(shown);
    }
    state["renders"] = project.renders;
    // Sums all four maps of objects the module still holds; a nonzero count in the final state
    // means the add-on did not release everything it obtained.
    state["host_objects_held"] = project.memory.size() + project.pointers.size() + project.locations.size() +
                                 project.paramLists.size();
    return state;
}

} // namespace archicad_sim
