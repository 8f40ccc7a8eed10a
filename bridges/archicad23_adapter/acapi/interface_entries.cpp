// The table's entries that face the user: the add-on's strings and menu, the report window, the
// process window, undo steps, alerts and file dialogs.
#include "state.h"

#include "DG.h"
#include "DGFileDialog.hpp"
#include "FileTypeManager.hpp"

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <limits>

namespace ac23adapter {
namespace {

// Every entry runs its work through here: a foreign token is refused before anything is touched,
// and no exception reaches the add-on, whose module comes from another compiler.
template <class Work>
SvxError runEntry(void* host, SvxToken token, Work&& work) noexcept {
    return guardedEntry([&]() -> SvxError {
        AdapterState& state = stateOf(host);
        if (!tokenValid(state, token))
            return archicad::kErrBadPars;
        return work(state);
    });
}

// The table's UTF-16 and Archicad's are the same units (kit_values.cpp holds the sizes equal).
GS::UniString uniString(const char16_t* text) {
    return text == nullptr ? GS::UniString() : GS::UniString(reinterpret_cast<const GS::uchar_t*>(text));
}

std::u16string units(const GS::UniString& text) {
    return std::u16string(reinterpret_cast<const char16_t*>(text.ToUStr().Get()));
}

bool fitsShort(int32_t value) {
    return value >= std::numeric_limits<short>::min() && value <= std::numeric_limits<short>::max();
}

// The strings come from the add-on module's own SelvoxModuleResources, not from the .apx's 'STR#'
// resources: the add-on asks for the strings it was built with, whichever .apx loaded it, and
// they arrive as the UTF-8 they were written in, with no resource converter between. Archicad
// itself reads the .apx's copy for the menu; a test keeps the two copies equal.
SvxError resourceString(void* host, SvxToken token, int32_t listId, int32_t index, char* buffer, uint32_t size) {
    return runEntry(host, token, [&](AdapterState& state) -> SvxError {
        if (buffer == nullptr || size == 0)
            return archicad::kErrBadPars;
        const SvxResources* resources = state.moduleResources;
        if (resources == nullptr || resources->items == nullptr)
            return archicad::kErrBadId;
        for (uint32_t i = 0; i < resources->count; ++i) {
            const SvxResource& list = resources->items[i];
            if (list.kind != SVX_RESOURCE_STRINGS || list.id != listId)
                continue;
            if (index < 1 || static_cast<uint32_t>(index) > list.count || list.strings == nullptr ||
                list.strings[index - 1] == nullptr)
                return archicad::kErrBadIndex;
            copyUtf8(list.strings[index - 1], buffer, size);
            return 0;
        }
        return archicad::kErrBadId;
    });
}

SvxError registerMenu(void* host, SvxToken token, int32_t menuId, int32_t promptId, int32_t position,
                      int32_t flags) {
    return runEntry(host, token, [&](AdapterState&) -> SvxError {
        const std::optional<int32_t> code = archicadMenuPosition(position);
        const std::optional<int32_t> menuFlags = archicadMenuFlags(flags);
        if (!code || !menuFlags || !fitsShort(menuId) || !fitsShort(promptId))
            return archicad::kErrBadPars;
        return svxError(ACAPI_Register_Menu(static_cast<short>(menuId), static_cast<short>(promptId),
                                            static_cast<APIMenuCodeID>(*code), static_cast<GSFlags>(*menuFlags)));
    });
}

// The one menu handler Archicad knows; it finds the add-on's handler by the menu's resource id.
GSErrCode __ACENV_CALL menuCommand(const API_MenuParams* params) noexcept {
    try {
        if (params == nullptr)
            return APIERR_BADPARS;
        const AdapterState& state = adapterState();
        const auto handler = state.menuHandlers.find(params->menuItemRef.menuResID);
        if (handler == state.menuHandlers.end())
            return APIERR_BADID;
        const SvxMenuParams command{params->menuItemRef.menuResID, params->menuItemRef.itemIndex};
        return archicadError(handler->second(&command));
    } catch (const std::bad_alloc&) {
        return APIERR_MEMFULL;
    } catch (...) {
        return APIERR_GENERAL;
    }
}

SvxError installMenuHandler(void* host, SvxToken token, int32_t menuId, SvxMenuHandler handler) {
    return runEntry(host, token, [&](AdapterState& state) -> SvxError {
        if (handler == nullptr || !fitsShort(menuId))
            return archicad::kErrBadPars;
        state.menuHandlers[menuId] = handler;
        const GSErrCode installed = ACAPI_Install_MenuHandler(static_cast<short>(menuId), menuCommand);
        if (installed != NoError)
            state.menuHandlers.erase(menuId);
        return svxError(installed);
    });
}

// C arguments cannot be passed on, so the line is printed here and handed to Archicad as a format
// that prints itself: Archicad's report formats know '%T' and friends that C's do not.
SvxError reportLine(void* host, SvxToken token, const char* format, int32_t withDialog, ...) {
    va_list arguments;
    va_start(arguments, withDialog);
    const SvxError result = runEntry(host, token, [&](AdapterState&) -> SvxError {
        if (format == nullptr)
            return archicad::kErrBadPars;
        va_list measuring;
        va_copy(measuring, arguments);
        const int length = std::vsnprintf(nullptr, 0, format, measuring);
        va_end(measuring);
        if (length < 0)
            return archicad::kErrBadPars;
        std::string line(static_cast<std::size_t>(length) + 1, '\0');
        va_list printing;
        va_copy(printing, arguments);
        std::vsnprintf(&line[0], line.size(), format, printing);
        va_end(printing);
        line.pop_back();
        ACAPI_WriteReport(GS::UniString(literalFormat(line).c_str(), CC_UTF8), withDialog != 0);
        return 0;
    });
    va_end(arguments);
    return result;
}

// The window starts without a phase: the add-on's first progress starts one with the bridge's
// own total, and until then the window shows its title.
SvxError processWindowOpen(void* host, SvxToken token, const char16_t* title, int32_t phases) {
    return runEntry(host, token, [&](AdapterState& state) -> SvxError {
        if (title == nullptr || phases < 1 || !fitsShort(phases))
            return archicad::kErrBadPars;
        // One window at a time: a window the add-on left open goes before the next one comes.
        if (state.processWindowOpen) {
            state.processWindowOpen = false;
            ACAPI_Interface(APIIo_CloseProcessWindowID);
        }
        GS::UniString titleText = uniString(title);
        short phaseCount = static_cast<short>(phases);
        // The add-on waits for the bridge on Archicad's own thread; no other command may start
        // meanwhile.
        API_ProcessControlTypeID control = API_MenuCommandDisabled;
        const GSErrCode opened = ACAPI_Interface(APIIo_InitProcessWindowID, &titleText, &phaseCount, &control);
        if (opened != NoError)
            return svxError(opened);
        state.processWindowOpen = true;
        state.progress = ProgressScale();
        return 0;
    });
}

// A nonzero answer stops the add-on's work. A foreign token or an exception counts as a cancel:
// the call is not the add-on's own. Archicad's own answers go through processCancelled, which
// takes a failed query (no window to ask) as "go on", so that a host that cannot show the window
// does not stop every transfer.
int32_t processWindowCancelled(void* host, SvxToken token) {
    return runEntry(host, token, [&](AdapterState& state) -> SvxError {
        if (!state.processWindowOpen)
            return 0;
        return processCancelled(ACAPI_Interface(APIIo_IsProcessCanceledID));
    });
}

// The add-on closes its window from a destructor, also after a cancel and after a failed open:
// with no window open there is nothing to do.
SvxError processWindowClose(void* host, SvxToken token) {
    return runEntry(host, token, [&](AdapterState& state) -> SvxError {
        if (!state.processWindowOpen)
            return 0;
        state.processWindowOpen = false;
        return svxError(ACAPI_Interface(APIIo_CloseProcessWindowID));
    });
}

// Archicad shows a text with each phase only, so the text reaches the window when a new total
// starts a phase; between phases only the bar moves.
SvxError processWindowProgress(void* host, SvxToken token, int64_t done, int64_t total, const char16_t* text) {
    return runEntry(host, token, [&](AdapterState& state) -> SvxError {
        if (!state.processWindowOpen)
            return archicad::kErrBadPars;
        const ProgressScale::Step step = state.progress.next(done, total);
        if (step.newPhase) {
            GS::UniString subtitle = uniString(text);
            Int32 maximum = step.maximum;
            bool showPercent = step.maximum > 0;
            const GSErrCode started = ACAPI_Interface(APIIo_SetNextProcessPhaseID, &subtitle, &maximum, &showPercent);
            if (started != NoError)
                return svxError(started);
        }
        if (step.maximum == 0)
            return 0;
        Int32 value = step.value;
        return svxError(ACAPI_Interface(APIIo_SetProcessValueID, &value));
    });
}

// The add-on calls this between its polls of the bridge, for hosts whose time moves only when
// told (the simulator). Archicad's clock runs on its own, and its process window is kept alive by
// the cancel query, so on Archicad the call does nothing.
SvxError runtimeClock(void* host, SvxToken token, double) {
    return runEntry(host, token, [](AdapterState&) -> SvxError { return 0; });
}

// The add-on's failure code tells it more than Archicad's answer to it (Archicad turns every
// failure of the command into its own code), so the add-on gets its own code back.
SvxError undoableCommand(void* host, SvxToken token, const char16_t* name, SvxCommandFunction command,
                         void* context) {
    return runEntry(host, token, [&](AdapterState&) -> SvxError {
        if (name == nullptr || command == nullptr)
            return archicad::kErrBadPars;
        SvxError commandCode = 0;
        const GSErrCode answer = ACAPI_CallUndoableCommand(uniString(name), [&]() -> GSErrCode {
            try {
                commandCode = command(context);
                return archicadError(commandCode);
            } catch (...) {
                return APIERR_GENERAL;
            }
        });
        if (commandCode != 0)
            return commandCode;
        return svxError(answer);
    });
}

SvxError messageBox(void* host, SvxToken token, const char16_t* title, const char16_t* text, int32_t icon) {
    return runEntry(host, token, [&](AdapterState&) -> SvxError {
        if (title == nullptr || text == nullptr)
            return archicad::kErrBadPars;
        const short alert = icon == SVX_ICON_ERROR ? DG_ERROR : DG_INFORMATION;
        DGAlert(alert, uniString(title), uniString(text), GS::UniString(), GS::UniString("OK"));
        return 0;
    });
}

// An alert with the buttons given. DGAlert answers DG_OK (1), DG_CANCEL (2) or 3 by the button
// pressed; closing it answers the second, which the add-on makes the answer that changes nothing.
SvxError askQuestion(void* host, SvxToken token, const char16_t* title, const char16_t* text,
                     const char16_t* const* answers, int32_t* answer) {
    return runEntry(host, token, [&](AdapterState&) -> SvxError {
        if (title == nullptr || text == nullptr || answers == nullptr || answer == nullptr || answers[0] == nullptr)
            return archicad::kErrBadPars;
        const auto button = [&](int index) {
            return answers[index] != nullptr ? uniString(answers[index]) : GS::UniString();
        };
        const short chosen = DGAlert(DG_INFORMATION, uniString(title), uniString(text), GS::UniString(), button(0),
                                     button(1), button(2));
        *answer = chosen >= 1 && chosen <= 3 && answers[chosen - 1] != nullptr ? chosen : 2;
        return 0;
    });
}

// "*.e57;*.las" as the extensions FTM wants ("e57", "las"); "*" and "*.*" filter nothing.
std::vector<std::string> patternExtensions(const char16_t* pattern) {
    std::vector<std::string> extensions;
    const std::optional<std::string> text = pattern == nullptr ? std::string() : utf8FromUtf16(pattern);
    if (!text)
        return extensions;
    std::size_t start = 0;
    while (start <= text->size()) {
        std::size_t end = text->find(';', start);
        if (end == std::string::npos)
            end = text->size();
        std::string item = text->substr(start, end - start);
        if (item.compare(0, 2, "*.") == 0)
            item.erase(0, 2);
        if (!item.empty() && item.find('*') == std::string::npos)
            extensions.push_back(item);
        start = end + 1;
    }
    return extensions;
}

bool endsWithExtension(const std::u16string& path, const std::u16string& extension) {
    if (path.size() <= extension.size() || path[path.size() - extension.size() - 1] != u'.')
        return false;
    const auto lower = [](char16_t unit) { return unit >= u'A' && unit <= u'Z' ? char16_t(unit - u'A' + u'a') : unit; };
    for (std::size_t i = 0; i < extension.size(); ++i)
        if (lower(path[path.size() - extension.size() + i]) != lower(extension[i]))
            return false;
    return true;
}

// The SVX_DIALOG_* flags are Windows' own dialog flags; DG chooses those itself, so they are not
// passed on. Unverified: whether DG's save dialog asks before it overwrites a file.
int32_t fileDialog(void* host, SvxToken token, SvxFileDialog* request) {
    return runEntry(host, token, [&](AdapterState&) -> SvxError {
        if (request == nullptr || request->path == nullptr || request->pathUnits == 0)
            return archicad::kErrBadPars;
        request->path[0] = u'\0';
        const bool save = request->save != 0;
        DG::FileDialog dialog(save ? DG::FileDialog::Save : DG::FileDialog::OpenFile);
        if (request->title != nullptr)
            dialog.SetTitle(uniString(request->title));

        // The type's own description is a short single-byte name; the filter shows the add-on's
        // UTF-16 one instead.
        FTM::FileTypeManager types("SelvoxBridge23Dialog");
        const std::vector<std::string> extensions = patternExtensions(request->pattern);
        if (!extensions.empty()) {
            FTM::FileType type("Selvox Bridge", extensions.front().c_str(), 0, 0, 0);
            for (std::size_t i = 1; i < extensions.size(); ++i)
                type.AddExtension(extensions[i].c_str());
            const UIndex filter = dialog.AddFilter(types.AddType(type));
            if (request->filterName != nullptr)
                dialog.SetFilterText(filter, uniString(request->filterName));
        }
        // Unverified: that a save dialog counts its answer among the selected files, as an open
        // dialog does.
        if (!dialog.Invoke() || dialog.GetSelectionCount() == 0)
            return 0;

        GS::UniString chosen;
        if (dialog.GetSelectedFile(0).ToPath(&chosen) != NoError)
            return 0;
        std::u16string path = units(chosen);
        if (save && request->defaultExtension != nullptr && request->defaultExtension[0] != u'\0') {
            const std::u16string extension(request->defaultExtension);
            if (!endsWithExtension(path, extension))
                path += u'.' + extension;
        }
        // A path cut short would name another file: none is better.
        if (path.size() + 1 > request->pathUnits)
            return 0;
        copyUtf16(path, request->path, request->pathUnits);
        return 1;
    });
}

} // namespace

void fillInterfaceEntries(SvxHostTable& table) {
    table.resourceString = resourceString;
    table.registerMenu = registerMenu;
    table.installMenuHandler = installMenuHandler;
    table.reportLine = reportLine;
    table.processWindowOpen = processWindowOpen;
    table.processWindowCancelled = processWindowCancelled;
    table.processWindowClose = processWindowClose;
    table.processWindowProgress = processWindowProgress;
    table.runtimeClock = runtimeClock;
    table.undoableCommand = undoableCommand;
    table.messageBox = messageBox;
    table.fileDialog = fileDialog;
    table.askQuestion = askQuestion;
}

} // namespace ac23adapter
