// Inserting point files (menu 7): where the package goes, the bridge's file mode, the import and
// the report; refreshing an object made from files; the project's origin shift.
#include "archicad23/detail/commands.h"

#include "input_limits/input_limits.h"
#include "platform/text.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace ac23 {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What the file mode is asked to keep of a file: enough for a detailed model, little enough for
// Archicad to draw.
constexpr const char* kMaxPoints = "30000000";
constexpr const char* kShiftDataName = "selvox-origin-shift";

// The bridge wants a new folder it creates itself, so writing beside base is tried with a probe
// folder of its own, removed at once.
bool canCreateFolderBeside(const fs::path& base) {
    const fs::path probe = newRevisionPath(platform::pathFromUtf8(platform::utf8FromPath(base) + "-probe"));
    std::error_code code;
    if (!fs::create_directory(probe, code))
        return false;
    fs::remove(probe, code);
    return true;
}

// The base of the new package: beside the file, named after it; or where the user saves it
// when the file's folder cannot be written. Empty when the user cancels.
fs::path packageBaseFor(const Host& host, const fs::path& file) {
    const fs::path base = packageBasePath(file);
    if (canCreateFolderBeside(base))
        return base;
    showMessage(host, u"Selvox Bridge",
                u"Do složky se souborem nelze zapisovat:\n" + utf8ToWideLenient(platform::utf8FromPath(parentFolder(file))) +
                    u"\n\nVyberte, kam uložit balík Selvox Bridge.",
                SVX_ICON_INFORMATION);
    const fs::path chosen = choosePackagePath(host, true);
    return chosen.empty() ? fs::path() : packageBasePath(chosen);
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += (text.empty() ? "" : "\n") + line;
    return text;
}

Anchor shiftFrom(const json& stored) {
    if (!stored.is_array() || stored.size() != 3 || !stored[0].is_number() || !stored[1].is_number() ||
        !stored[2].is_number())
        throw std::runtime_error("Invalid Selvox origin shift in the project");
    const Anchor shift{stored[0].get<double>(), stored[1].get<double>(), stored[2].get<double>()};
    if (!std::isfinite(shift.x) || !std::isfinite(shift.y) || !std::isfinite(shift.z))
        throw std::runtime_error("Invalid Selvox origin shift in the project");
    return shift;
}

// The stored record: {"origin_shift_m": [x, y, z] or null, "objects": [GUID, ...]}. A record of
// an earlier version has no "objects"; one the user reset has a null shift.
ProjectShiftRecord parseShiftRecord(const std::string& text) {
    const json stored = quelmar::parseUntrustedJson(text);
    if (!stored.is_object())
        throw std::runtime_error("Invalid Selvox origin shift in the project");
    ProjectShiftRecord record;
    const auto shift = stored.find("origin_shift_m");
    if (shift != stored.end() && !shift->is_null())
        record.shift = shiftFrom(*shift);
    const auto objects = stored.find("objects");
    if (objects != stored.end())
        for (const json& guid : *objects)
            record.objects.push_back(guid.get<std::string>());
    return record;
}

SvxError writeShiftRecord(const Host& host, const json& record) {
    const std::string text = record.dump();
    HostMemory data(host);
    if (const SvxError code = host.call(&SvxHostTable::memoryNew, static_cast<uint64_t>(text.size()), data.out()))
        return code;
    std::memcpy(data.as<char>(), text.data(), text.size());
    const SvxError code = host.call(&SvxHostTable::projectDataSet, kShiftDataName, data.get());
    return code == kHostEntryMissing ? 0 : code;
}

std::string shiftText(const Anchor& shift) {
    return gdlNumber(shift.x) + ", " + gdlNumber(shift.y) + ", " + gdlNumber(shift.z) + " m";
}

// Whether the element still exists and is placed with this shift. Only what the add-on recorded
// can be asked about: the host lists no elements.
bool placedWithShift(const Host& host, const std::string& guid, const Anchor& shift) {
    SvxElement element{};
    if (guid.size() >= sizeof element.guid.text)
        return false;
    std::memcpy(element.guid.text, guid.data(), guid.size());
    if (host.call(&SvxHostTable::elementGet, &element) != 0 || element.type != SVX_ELEMENT_OBJECT)
        return false;
    try {
        const json link = readBridgeLink(host, element);
        const std::optional<Anchor> linked = linkedOriginShift(link);
        return linked && linked->x == shift.x && linked->y == shift.y && linked->z == shift.z;
    } catch (const std::exception&) {
        return false;
    }
}

// The unit question in steps of three buttons, as many as Archicad's alerts have. The first and
// third button choose a unit or lead to the next step; the second, which closing the dialog
// answers too, keeps the metres the file was read in.
struct UnitStep {
    const char16_t* first;
    double firstMetres;
    const char16_t* third;
    std::optional<double> thirdMetres; // none: the third button leads on
};
constexpr UnitStep kUnitSteps[] = {
    {u"Milimetry", 0.001, u"Jiná jednotka…", std::nullopt},
    {u"Centimetry", 0.01, u"Stopy…", std::nullopt},
    {u"Stopy (0,3048 m)", 0.3048, u"Americké stopy", 1200.0 / 3937.0},
};

// The metres of one coordinate unit the user chose for a package in doubt; none to keep metres
// (also where the host cannot ask).
std::optional<double> askFileUnit(const Host& host, const fs::path& manifest) {
    const std::optional<std::string> question = unitQuestion(quelmar::parseUntrustedJson(readBridgeText(manifest)));
    if (!question)
        return std::nullopt;
    const std::u16string text = utf8ToWideLenient(*question);
    for (const UnitStep& step : kUnitSteps) {
        const char16_t* answers[] = {step.first, u"Metry", step.third};
        int32_t answer = 2;
        if (host.call(&SvxHostTable::askQuestion, u"Selvox Bridge", text.c_str(), answers, &answer) != 0)
            return std::nullopt;
        if (answer == 1)
            return step.firstMetres;
        if (answer != 3)
            return std::nullopt;
        if (step.thirdMetres)
            return step.thirdMetres;
    }
    return std::nullopt;
}

SvxError clearShift(void* context) noexcept {
    try {
        return writeShiftRecord(*static_cast<const Host*>(context), json{{"origin_shift_m", nullptr}});
    } catch (...) {
        return kGeneralError;
    }
}

} // namespace

bool isFilePackage(const json& manifest) {
    return manifest.is_object() && manifest.contains("source") && manifest["source"] == "files";
}

void insertPointFile(const Host& host, const fs::path& file) {
    const fs::path base = packageBaseFor(host, file);
    if (base.empty())
        return;
    fs::path manifest = requestFileImport(host, base, {file}, {"--max-points", kMaxPoints});
    // A file read in the wrong unit is read again in the one chosen; the first revision, which
    // nothing links to yet, goes. The unit is recorded in the package's options, which a refresh
    // repeats.
    if (const std::optional<double> unit = askFileUnit(host, manifest)) {
        std::error_code ignored;
        fs::remove_all(manifest.parent_path(), ignored);
        manifest = requestFileImport(host, base, {file}, {"--unit-scale", gdlNumber(*unit), "--max-points", kMaxPoints});
    }
    const ImportedPackage imported = importPackage(host, manifest, nullptr);
    const std::vector<std::string> lines = fileImportReport(imported.manifest, imported.originShift.value_or(Anchor{}));
    for (const std::string& line : lines)
        host.call(&SvxHostTable::reportLine, "%s", 0, line.c_str());
    showMessage(host, u"Selvox Bridge", utf8ToWideLenient(joinLines(lines)), SVX_ICON_INFORMATION);
}

fs::path refreshFilePackage(const Host& host, const json& manifest, const fs::path& base) {
    std::vector<fs::path> files;
    for (const json& source : manifest.at("sources")) {
        const std::string path = source.at("path").get<std::string>();
        utf8ToWide(path);
        files.push_back(platform::pathFromUtf8(path));
    }
    if (files.empty())
        throw std::runtime_error("The package names no point files");
    return requestFileImport(host, base, files, fileImportOptions(manifest.value("options", json())));
}

ProjectShiftRecord readProjectShiftRecord(const Host& host) {
    HostMemory data(host);
    const SvxError code = host.call(&SvxHostTable::projectDataGet, kShiftDataName, data.out());
    if (code == SVX_NO_PROJECT_DATA || code == kHostEntryMissing)
        return {};
    throwOnHostError(code, "Read Selvox origin shift");
    const std::string text(data.as<const char>() ? data.as<const char>() : "", static_cast<std::size_t>(data.size()));
    try {
        return parseShiftRecord(text);
    } catch (const std::exception&) {
        ProjectShiftRecord unreadable;
        unreadable.unreadable = true;
        return unreadable;
    }
}

// A value that cannot be read (a damaged project, or one written by something else) would
// otherwise stop every far insert in the project for good: it counts as none, and the next far
// cloud stores a shift of its own in its place.
std::optional<Anchor> projectOriginShift(const Host& host) {
    const ProjectShiftRecord record = readProjectShiftRecord(host);
    if (record.unreadable)
        host.call(&SvxHostTable::reportLine, "%s", 0,
                  "Selvox Bridge: the origin shift stored in the project cannot be read; it is ignored.");
    return record.shift;
}

// Runs inside the undoable placement. A host that keeps no data for the add-on (an older table)
// has no project shift; every far cloud there takes its own.
SvxError recordProjectShiftUse(const Host& host, const Anchor& shift, const SvxGuid& object) noexcept {
    try {
        ProjectShiftRecord record = readProjectShiftRecord(host);
        if (!record.shift || record.shift->x != shift.x || record.shift->y != shift.y || record.shift->z != shift.z)
            record.objects.clear();
        const std::string guid(object.text, strnlen(object.text, sizeof object.text));
        if (std::find(record.objects.begin(), record.objects.end(), guid) == record.objects.end())
            record.objects.push_back(guid);
        return writeShiftRecord(host, json{{"origin_shift_m", {shift.x, shift.y, shift.z}}, {"objects", record.objects}});
    } catch (...) {
        return kGeneralError;
    }
}

// The About box is shown whatever the project data does.
std::vector<std::string> originShiftAboutLines(const Host& host) {
    ProjectShiftRecord record;
    try {
        record = readProjectShiftRecord(host);
    } catch (const std::exception&) {
        record.unreadable = true;
    }
    if (record.unreadable)
        return {"Uložený posun počátku projektu nelze přečíst; příští vzdálené mračno uloží nový."};
    if (!record.shift)
        return {};
    return {"Posun počátku projektu: " + shiftText(*record.shift) +
            " (souřadnice mračna minus posun = poloha v projektu)."};
}

void resetProjectOriginShift(const Host& host) {
    const ProjectShiftRecord record = readProjectShiftRecord(host);
    if (!record.shift && !record.unreadable) {
        showMessage(host, u"Selvox Bridge", u"Projekt nemá uložený posun počátku.", SVX_ICON_INFORMATION);
        return;
    }
    std::size_t inUse = 0;
    if (record.shift)
        for (const std::string& guid : record.objects)
            inUse += placedWithShift(host, guid, *record.shift) ? 1 : 0;
    if (inUse != 0) {
        const std::string text = "Posun počátku " + shiftText(*record.shift) + " používá objektů: " +
                                 std::to_string(inUse) +
                                 ".\nZrušit jej lze, až v projektu nezůstane žádný objekt Selvox Bridge s tímto posunem.";
        host.call(&SvxHostTable::reportLine, "%s", 0, ("Selvox Bridge: " + text.substr(0, text.find('\n'))).c_str());
        showMessage(host, u"Selvox Bridge", utf8ToWideLenient(text), SVX_ICON_INFORMATION);
        return;
    }
    Host context = host;
    throwOnHostError(host.call(&SvxHostTable::undoableCommand, u"Selvox: zrušit posun počátku", &clearShift,
                               static_cast<void*>(&context)),
                     "Reset Selvox origin shift");
    const std::string line = record.shift ? "Selvox Bridge: posun počátku " + shiftText(*record.shift) + " zrušen."
                                          : std::string("Selvox Bridge: nečitelný posun počátku zrušen.");
    host.call(&SvxHostTable::reportLine, "%s", 0, line.c_str());
    showMessage(host, u"Selvox Bridge",
                u"Posun počátku projektu je zrušen. Příští vzdálené mračno určí nový.", SVX_ICON_INFORMATION);
}

} // namespace ac23
