// Inserting point files (menu 7): where the package goes, the bridge's file mode, the import and
// the report; refreshing an object made from files; the project's origin shift.
#include "archicad23/detail/commands.h"

#include "input_limits/input_limits.h"
#include "platform/text.h"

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

} // namespace

bool isFilePackage(const json& manifest) {
    return manifest.is_object() && manifest.contains("source") && manifest["source"] == "files";
}

void insertPointFile(const Host& host, const fs::path& file) {
    const fs::path base = packageBaseFor(host, file);
    if (base.empty())
        return;
    const fs::path manifest = requestFileImport(host, base, {file}, {"--max-points", kMaxPoints});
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

std::optional<Anchor> projectOriginShift(const Host& host) {
    HostMemory data(host);
    const SvxError code = host.call(&SvxHostTable::projectDataGet, kShiftDataName, data.out());
    if (code == SVX_NO_PROJECT_DATA || code == kHostEntryMissing)
        return std::nullopt;
    throwOnHostError(code, "Read Selvox origin shift");
    const std::string text(data.as<const char>() ? data.as<const char>() : "", static_cast<std::size_t>(data.size()));
    const json stored = quelmar::parseUntrustedJson(text);
    return shiftFrom(stored.is_object() && stored.contains("origin_shift_m") ? stored["origin_shift_m"] : json());
}

// Runs inside the undoable placement. A host that keeps no data for the add-on (an older table)
// has no project shift; every far cloud there takes its own.
SvxError storeProjectOriginShift(const Host& host, const Anchor& shift) noexcept {
    try {
        const std::string text = json{{"origin_shift_m", {shift.x, shift.y, shift.z}}}.dump();
        HostMemory data(host);
        if (const SvxError code = host.call(&SvxHostTable::memoryNew, static_cast<uint64_t>(text.size()), data.out()))
            return code;
        std::memcpy(data.as<char>(), text.data(), text.size());
        const SvxError code = host.call(&SvxHostTable::projectDataSet, kShiftDataName, data.get());
        return code == kHostEntryMissing ? 0 : code;
    } catch (...) {
        return kGeneralError;
    }
}

} // namespace ac23
