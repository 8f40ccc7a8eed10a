// The simulated host's project and the bookkeeping of what it hands to the add-on.
#pragma once

#include "archicad_sim.h"
#include "archicad23/host/host_api.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct SvxMemory {
    std::vector<std::byte> bytes;
};

struct SvxLocation {
    std::string path;
};

struct SvxParamList {
    std::vector<std::pair<std::string, void*>> pointers;
};

namespace archicad_sim {

struct Parameter {
    std::string name;
    int32_t type = SVX_PARAM_REAL;
    bool isArray = false;
    double value = 0;
    std::string description;
};

struct Section {
    uint32_t code = 0;
    int32_t subId = 0;
    std::string text;
};

struct LibraryPart {
    int32_t index = 0;
    std::string name;
    std::string location;
    std::string parentUniqueId;
    int32_t type = SVX_PART_OBJECT;
    bool placeable = true;
    std::vector<Section> sections;
    std::vector<Parameter> parameters;
};

struct UserData {
    int32_t version = 0;
    int32_t platform = 0;
    uint32_t flags = 0;
    std::string bytes;
};

struct Element {
    std::string guid;
    int32_t type = SVX_ELEMENT_OBJECT;
    int32_t libraryPart = 0;
    int32_t story = 0;
    double x = 0;
    double y = 0;
    double elevation = 0;
    double angle = 0;
    double xRatio = 1;
    double yRatio = 1;
    bool mirrored = false;
    bool fixedSize = false;
    std::vector<Parameter> parameters;
    std::optional<UserData> userData;
};

struct ProcessWindow {
    std::string title;
    bool cancelled = false;
    nlohmann::json progress = nlohmann::json::array(); // {"done", "total", "text"} as shown
};

struct Simulator::Project {
    // The project.
    std::vector<SvxStory> stories{{0, 0.0}};
    int32_t currentStory = 0;
    bool importerAvailable = true;
    std::string hostTableEndsAt; // empty: the whole table
    std::vector<std::string> libraryFolders;
    std::vector<LibraryPart> libraryParts;
    std::vector<Element> elements;
    std::vector<std::string> selection;
    std::vector<std::string> undo;
    std::vector<std::string> report;
    nlohmann::json messageBoxes = nlohmann::json::array();
    nlohmann::json dialogs = nlohmann::json::array();
    nlohmann::json questions = nlohmann::json::array();
    std::vector<ProcessWindow> processWindows;
    nlohmann::json renders = nlohmann::json::array();
    std::map<std::string, std::string> projectData; // the add-on's named data kept in the project
    nlohmann::json addon = {{"name", ""}, {"description", ""}, {"type", 0}, {"menus", nlohmann::json::array()}};

    // The script's arrangements for what comes next.
    std::deque<std::optional<std::string>> dialogAnswers;
    std::deque<int32_t> questionAnswers; // buttons, 1 to 3
    std::map<std::string, std::deque<SvxError>> faults;
    std::optional<std::chrono::milliseconds> cancelAfter;
    std::filesystem::path cancelWhenExists; // empty: no such arrangement
    std::filesystem::path pollLog;          // empty: the polls are not recorded

    // The module and what the host keeps for it.
    void* module = nullptr;
    const SvxResources* resources = nullptr;
    SvxEntryRecord entry{};
    SvxHostTable table{};
    int tokenMarker = 0;
    std::map<int32_t, SvxMenuHandler> menuHandlers;
    std::optional<LibraryPart> openPart;
    std::optional<Section> openSection;
    std::optional<std::chrono::steady_clock::time_point> processWindowOpened;
    // What the module holds of the host's and has not released yet.
    std::map<const SvxMemory*, std::unique_ptr<SvxMemory>> memory;
    std::map<const void*, std::vector<std::byte>> pointers;
    std::map<const SvxLocation*, std::unique_ptr<SvxLocation>> locations;
    std::map<const SvxParamList*, std::unique_ptr<SvxParamList>> paramLists;

    SvxError takeFault(const char* operation);
    bool tokenValid(SvxToken token) const { return token == nullptr || token == &tokenMarker; }
    Element* findElement(const std::string& guid);
    LibraryPart* findPart(int32_t index);
    SvxHandle newMemory(std::size_t size);
    void* newPointer(std::size_t size);
};

// Host error codes of the simulator.
inline constexpr SvxError kBadId = static_cast<SvxError>(0x81060016u);
inline constexpr SvxError kNoUserData = static_cast<SvxError>(0x81060027u);
inline constexpr SvxError kBadParameter = static_cast<SvxError>(0x81060002u);
inline constexpr SvxError kModuleMissing = static_cast<SvxError>(0x81060051u);
inline constexpr SvxError kBadToken = static_cast<SvxError>(0x81060038u);
inline constexpr SvxError kImportFailed = static_cast<SvxError>(0x81060060u);

// Fills the table with the simulator's operations.
void fillHostTable(SvxHostTable& table, Simulator::Project& project);
// Cuts the table after the named entry ("fileDialog", ...), as an older host's table ends.
void shortenHostTable(SvxHostTable& table, const std::string& lastEntry);

// The Point Cloud Importer: converts the E57 file into GSPC v2 files below the target folder and
// returns their common anchor.
SvxError importPointCloud(const std::string& source, const std::string& targetFolder, double* anchor);

} // namespace archicad_sim
