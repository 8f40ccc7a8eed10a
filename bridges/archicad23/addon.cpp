// The module's face towards the host: the two exported entry points, the lifecycle functions the
// host calls, the menu with its eight commands and the way a failed command reaches the user.
#include "archicad23/detail/commands.h"

#include "platform/text.h"

#include <cstring>
#include <exception>
#include <string>

namespace ac23 {
namespace {

constexpr int32_t kAddOnStrings = 32000;
constexpr int32_t kMenu = 32501;
constexpr std::size_t kDialogPathUnits = 32768;

// The host's table and token must outlive every call from the host, and the host reaches the
// module only through plain functions: this is the one place that holds them.
struct Connection {
    // Filled only by SetImportedFuncAddrs; every Host made by currentHost keeps a reference to
    // this field, so later calls see any table copied in afterwards.
    SvxHostTable table{};
    // Set by SetImportedFuncAddrs, even for a null table; until then the lifecycle functions
    // refuse with 0 or kGeneralError.
    bool connected = false;
    // Set by initialize and cleared by freeData; a Host copies it when made, so a Host made
    // earlier keeps the old token.
    SvxToken token = nullptr;
};

Connection& connection() {
    static Connection instance;
    return instance;
}

Host currentHost() {
    return Host(connection().table, connection().token);
}

// The lenient round trip gives the report line valid UTF-8 even when the message's bytes are not,
// with bad sequences shown as U+FFFD; the same text then goes to an error box.
void reportFailure(const Host& host, std::string_view message) {
    const std::u16string wide = utf8ToWideLenient(message);
    const std::string shown = wideToUtf8(wide);
    host.call(&SvxHostTable::reportLine, "Selvox Bridge: %s", 0, shown.c_str());
    showMessage(host, u"Selvox Bridge – chyba", wide, SVX_ICON_ERROR);
}

// Shows the host's file dialog and returns the chosen path, or an empty one when the user cancels.
std::filesystem::path runFileDialog(const Host& host, SvxFileDialog dialog) {
    // Zero-filled so that the length search below finds the end of whatever shorter path the host
    // writes.
    std::u16string buffer(kDialogPathUnits, u'\0');
    dialog.path = buffer.data();
    dialog.pathUnits = static_cast<uint32_t>(buffer.size());
    // Only a result of 1 counts as a choice; a cancel, a host error or a missing entry
    // (kHostEntryMissing) all give an empty path.
    if (host.call(&SvxHostTable::fileDialog, &dialog) != 1)
        return {};
    buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
    return platform::pathFromUtf8(wideToUtf8(buffer));
}

// The open dialog for point files; one file, or an empty path when the user cancels.
std::filesystem::path choosePointFile(const Host& host) {
    // Held in a local so that the pointer put in the dialog stays valid until runFileDialog
    // returns.
    const std::u16string pattern = utf8ToWide(pointFilePattern());
    SvxFileDialog dialog{};
    dialog.title = u"Vložit mračno bodů ze souboru";
    dialog.filterName = u"Mračna bodů (E57, LAS, LAZ, PLY, PCD, PTS, XYZ, TXT, CSV, ASC)";
    dialog.pattern = pattern.c_str();
    dialog.flags = SVX_DIALOG_EXPLORER | SVX_DIALOG_KEEP_DIRECTORY | SVX_DIALOG_FILE_MUST_EXIST;
    return runFileDialog(host, dialog);
}

void insertFromSelvox(const Host& host, std::string_view scope) {
    // The save dialog names the new package; its path up to the last full stop becomes the base
    // the transfer creates its revision beside.
    const std::filesystem::path chosen = choosePackagePath(host, true);
    if (chosen.empty())
        return;
    // An empty previous manifest marks a first transfer, not a refresh of an earlier one.
    const std::filesystem::path manifest = requestTransfer(host, packageBasePath(chosen), scope, {});
    importPackage(host, manifest, nullptr);
}

void insertPreparedPackage(const Host& host) {
    const std::filesystem::path chosen = choosePackagePath(host, false);
    if (!chosen.empty())
        importPackage(host, chosen, nullptr);
}

void showAbout(const Host& host) {
    std::u16string text = u"Selvox Bridge 23 – verze 0.3.1\n\n"
                          u"Nastavení půdorysného řezu: vyberte objekt a stiskněte Ctrl+T.\n"
                          u"V parametrech objektu nastavte výšku nad aktuálním podlažím a hloubku promítání směrem dolů.\n"
                          u"3D pohled zůstává celý.\n\n"
                          u"Zobrazení používá GDL POINTCLOUD.";
    for (const std::string& line : originShiftAboutLines(host))
        text += u"\n\n" + utf8ToWideLenient(line);
    showMessage(host, u"Selvox Bridge", text, SVX_ICON_INFORMATION);
}

void insertFromPointFile(const Host& host) {
    const std::filesystem::path file = choosePointFile(host);
    if (!file.empty())
        insertPointFile(host, file);
}

// Indices 1 to 8 follow the menu's items; any other index does nothing.
void runCommand(const Host& host, int32_t item) {
    switch (item) {
    case 1: insertFromSelvox(host, "selected"); break;
    case 2: insertFromSelvox(host, "visible"); break;
    case 3: refreshBridgeObject(host); break;
    case 4: insertPreparedPackage(host); break;
    case 5: addCutSettings(host); break;
    case 6: showAbout(host); break;
    case 7: insertFromPointFile(host); break;
    case 8: resetProjectOriginShift(host); break;
    default: break;
    }
}

// Nothing may leave this handler towards the host: every exception is reported, a failure while
// reporting is swallowed, and the result is 0 in every case. A null params does nothing.
SvxError handleMenuCommand(const SvxMenuParams* params) {
    const Host host = currentHost();
    try {
        if (params != nullptr)
            runCommand(host, params->itemIndex);
    } catch (const std::exception& failure) {
        try {
            reportFailure(host, failure.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            reportFailure(host, "Unexpected failure");
        } catch (...) {
        }
    }
    return 0;
}

void readResourceString(int32_t index, char* buffer, std::size_t size) {
    // The host's result is ignored; the last byte is forced to a terminator, so the text is
    // terminated either way, provided size is at least 1.
    currentHost().call(&SvxHostTable::resourceString, kAddOnStrings, index, buffer, static_cast<uint32_t>(size));
    buffer[size - 1] = '\0';
}

// Returning 0 before the host table is known leaves the name and description unfilled.
int32_t checkEnvironment(SvxEnvironment* environment) {
    if (!connection().connected)
        return 0;
    if (environment != nullptr) {
        readResourceString(1, environment->name, sizeof environment->name);
        readResourceString(2, environment->description, sizeof environment->description);
    }
    return SVX_ADDON_TYPE_NORMAL;
}

SvxError registerInterface() {
    if (!connection().connected)
        return kGeneralError;
    return currentHost().call(&SvxHostTable::registerMenu, kMenu, 0, 0, 1);
}

SvxError initialize(SvxToken token) {
    if (!connection().connected)
        return kGeneralError;
    // Stored before the handler is installed, because currentHost copies the token when it makes
    // the Host.
    connection().token = token;
    return currentHost().call(&SvxHostTable::installMenuHandler, kMenu, &handleMenuCommand);
}

SvxError freeData() {
    if (!connection().connected)
        return kGeneralError;
    // Later menu calls would pass a null token to the host.
    connection().token = nullptr;
    return 0;
}

} // namespace

void showMessage(const Host& host, std::u16string_view title, const std::u16string& text, int32_t icon) {
    host.call(&SvxHostTable::messageBox, title.data(), text.c_str(), icon);
}

std::filesystem::path choosePackagePath(const Host& host, bool save) {
    SvxFileDialog dialog{};
    dialog.save = save ? 1 : 0;
    dialog.title = save ? u"Umístění nového balíku Selvox Bridge" : u"Otevřít balík Selvox Bridge";
    dialog.filterName = u"Selvox Bridge (*.svxbridge)";
    dialog.pattern = u"*.svxbridge";
    dialog.defaultExtension = u"svxbridge";
    dialog.flags = SVX_DIALOG_EXPLORER | SVX_DIALOG_KEEP_DIRECTORY |
                   (save ? SVX_DIALOG_PATH_MUST_EXIST | SVX_DIALOG_OVERWRITE_PROMPT : SVX_DIALOG_FILE_MUST_EXIST);
    return runFileDialog(host, dialog);
}

} // namespace ac23

extern "C" SVX_EXPORT void GetExportedFuncAddrs(SvxEntryRecord* entry) {
    if (entry == nullptr)
        return;
    *entry = SvxEntryRecord{};
    entry->interfaceVersion = SVX_INTERFACE_VERSION;
    entry->hostVersion = SVX_HOST_VERSION;
    entry->checkEnvironment = &ac23::checkEnvironment;
    entry->registerInterface = &ac23::registerInterface;
    entry->initialize = &ac23::initialize;
    entry->freeData = &ac23::freeData;
}

// A host with an older, shorter table leaves the newer entries empty; calling one of them then
// fails as a missing host entry instead of jumping past the end of the host's table.
extern "C" SVX_EXPORT SvxError SetImportedFuncAddrs(const SvxHostTable* table) {
    ac23::Connection& state = ac23::connection();
    // Cleared before the copy, so entries from an earlier table cannot survive past a shorter new
    // one.
    state.table = SvxHostTable{};
    if (table != nullptr) {
        // For example, a host table half this struct's size fills only the first half; the rest
        // stays null, and the recorded size is the copied length.
        const std::size_t size = table->size < sizeof(SvxHostTable) ? table->size : sizeof(SvxHostTable);
        std::memcpy(&state.table, table, size);
        state.table.size = static_cast<uint32_t>(size);
    }
    state.connected = true;
    return 0;
}
