// The module Archicad loads. Archicad calls its four entry points; each one makes sure that the
// add-on module beside the adapter is loaded and has its host table, then hands the call on.
// Archicad may call CheckEnvironment, unload the adapter and load it again before it calls
// RegisterInterface, so no entry point counts on an earlier one having run.
#include "state.h"

#include "APIdefs_Goodies.h"
#include "RS.hpp"

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace ac23adapter {
namespace {

// The 'STR#' list of the add-on's name and description in the adapter's own resources
// (resources/SelvoxBridge23.grc), shown when the add-on module cannot say them itself.
constexpr short kAddOnStringsId = 32000;

struct LibraryRelease {
    void operator()(HMODULE module) const noexcept { FreeLibrary(module); }
};
using LibraryHandle = std::unique_ptr<std::remove_pointer_t<HMODULE>, LibraryRelease>;

// The add-on module while it is loaded, and why it is not when loading failed.
struct AddOnModule {
    LibraryHandle library;
    SvxEntryRecord entry{};
    SvxHostTable table{};
    std::string failure; // UTF-8, for the add-on list's description
};

// Archicad's entry points carry no context: the loaded module is the adapter's one global, next
// to the state.
AddOnModule& addOnModule() {
    static AddOnModule module;
    return module;
}

std::string utf8(const GS::UniString& text) {
    return std::string(text.ToCStr(0, GS::MaxUSize, CC_UTF8).Get());
}

std::string moduleFileName() {
    return utf8FromUtf16(kAddOnModuleFile).value_or(std::string());
}

// "SelvoxBridge23Module.dll <what>": every reason the add-on cannot start names the module.
[[noreturn]] void throwModuleFailure(const std::string& what) {
    throw std::runtime_error(moduleFileName() + " " + what);
}

// GetProcAddress hands out every export as a function of no arguments.
template <class Function>
Function exportedFunction(HMODULE library, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

void load(AddOnModule& module) {
    IO::Location location;
    const GSErrCode located = ACAPI_GetOwnLocation(&location);
    if (located != NoError)
        throwModuleFailure("could not be found: Archicad did not say where the adapter lies (error " +
                           std::to_string(located) + ")");
    // Left unchanged, the location would name the adapter itself, whose own GetExportedFuncAddrs
    // (the kit's) is not the add-on's.
    GS::UniString path;
    if (location.SetLastLocalName(IO::Name(GS::UniString(reinterpret_cast<const GS::uchar_t*>(kAddOnModuleFile)))) !=
            NoError ||
        location.ToPath(&path) != NoError)
        throwModuleFailure("could not be found beside the adapter");

    // The add-on module finds the libraries it needs in its own folder, as it does under any host.
    LibraryHandle library(LoadLibraryExW(reinterpret_cast<LPCWSTR>(path.ToUStr().Get()), nullptr,
                                         LOAD_WITH_ALTERED_SEARCH_PATH));
    if (!library)
        throwModuleFailure("could not be loaded from " + utf8(path) + " (Windows error " +
                           std::to_string(GetLastError()) + ")");
    const auto getExported = exportedFunction<SvxGetExportedFuncAddrs>(library.get(), "GetExportedFuncAddrs");
    const auto setImported = exportedFunction<SvxSetImportedFuncAddrs>(library.get(), "SetImportedFuncAddrs");
    if (getExported == nullptr || setImported == nullptr)
        throwModuleFailure("is no Selvox Bridge add-on module: it lacks GetExportedFuncAddrs or SetImportedFuncAddrs");

    SvxEntryRecord entry{};
    getExported(&entry);
    if (!entryRecordUsable(entry))
        throwModuleFailure("belongs to another version of Selvox Bridge than this adapter (interface " +
                           std::to_string(entry.interfaceVersion) + ", host " + std::to_string(entry.hostVersion) +
                           ")");

    AdapterState& state = adapterState();
    SvxHostTable& table = module.table;
    table = SvxHostTable{};
    table.size = sizeof table;
    table.host = &state;
    fillInterfaceEntries(table);
    fillProjectEntries(table);
    fillMemoryEntries(table);
    const SvxError accepted = setImported(&table);
    if (accepted != 0)
        throwModuleFailure("refused the adapter's host table (error " + std::to_string(accepted) + ")");

    state.moduleResources = reinterpret_cast<const SvxResources*>(
        reinterpret_cast<void*>(GetProcAddress(library.get(), SVX_RESOURCES_SYMBOL)));
    module.entry = entry;
    module.library = std::move(library);
    module.failure.clear();
}

// The add-on module, loaded now if it is not yet; null when it cannot be, with the reason kept.
const AddOnModule* loadedAddOn() noexcept {
    AddOnModule& module = addOnModule();
    if (module.library)
        return &module;
    try {
        load(module);
        return &module;
    } catch (const std::exception& failure) {
        module.failure = failure.what();
    } catch (...) {
        module.failure = moduleFileName() + " could not be loaded";
    }
    return nullptr;
}

// Lets the add-on module go; the strings it carried go with it.
void unload(AddOnModule& module) {
    adapterState().moduleResources = nullptr;
    module.entry = SvxEntryRecord{};
    module.table = SvxHostTable{};
    module.library.reset();
}

// Archicad may unload the adapter after CheckEnvironment and after RegisterInterface without
// calling FreeData. The add-on module is therefore kept only from Initialize to FreeData: before,
// each entry point loads it for its own call, and it never has to be unloaded while Windows
// unloads the adapter, when freeing a library is unsafe.
void unloadUnlessInitialized(AddOnModule& module) {
    if (!adapterState().tokenHandedOut)
        unload(module);
}

void describeFailure(API_EnvirParams& environment, const std::string& failure) {
    GS::UniString name;
    if (RSGetIndString(&name, kAddOnStringsId, 1, ACAPI_GetOwnResModule()))
        environment.addOnInfo.name = name;
    environment.addOnInfo.description = GS::UniString(failure.c_str(), CC_UTF8);
}

GSErrCode archicadFailure(const std::exception_ptr& failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        return APIERR_MEMFULL;
    } catch (...) {
        return APIERR_GENERAL;
    }
}

// What the adapter still holds when Archicad frees it: a library part the add-on left open (a
// failure between create and save), a process window, and the Archicad memory and parameter
// lists the add-on never released.
GSErrCode releaseState(AdapterState& state) {
    const GSErrCode saved = saveOpenLibraryPart(state);
    if (state.processWindowOpen) {
        state.processWindowOpen = false;
        ACAPI_Interface(APIIo_CloseProcessWindowID);
    }
    for (const std::unique_ptr<SvxMemory>& memory : state.memory.takeAll()) {
        const OwnedHandle bytes(memory->bytes);
        const OwnedAddPars params(memory->params);
    }
    for (const std::unique_ptr<SvxParamList>& list : state.paramLists.takeAll())
        if (list->list != nullptr)
            ACAPI_Goodies(APIAny_FreeMDCLParameterListID, &list->list);
    state = AdapterState();
    return saved;
}

} // namespace

AdapterState& adapterState() {
    static AdapterState state;
    return state;
}

// There is one state, and the table's `host` always names it; it is found without trusting the
// pointer that comes back from the add-on.
AdapterState& stateOf(void*) {
    return adapterState();
}

bool tokenValid(const AdapterState& state, SvxToken token) {
    if (token == nullptr)
        return !state.tokenHandedOut;
    return token == static_cast<const void*>(&state) && state.tokenHandedOut;
}

} // namespace ac23adapter

using namespace ac23adapter;

API_AddonType __ACDLL_CALL CheckEnvironment(API_EnvirParams* environment) {
    try {
        const AddOnModule* module = loadedAddOn();
        if (module == nullptr) {
            if (environment != nullptr)
                describeFailure(*environment, addOnModule().failure);
            return APIAddon_DontRegister;
        }
        SvxEnvironment answer{};
        const int32_t type = module->entry.checkEnvironment(&answer);
        answer.name[sizeof answer.name - 1] = '\0';
        answer.description[sizeof answer.description - 1] = '\0';
        if (environment != nullptr) {
            environment->addOnInfo.name = GS::UniString(answer.name, CC_UTF8);
            environment->addOnInfo.description = GS::UniString(answer.description, CC_UTF8);
        }
        unloadUnlessInitialized(addOnModule());
        return static_cast<API_AddonType>(archicadAddOnType(type));
    } catch (...) {
        return APIAddon_DontRegister;
    }
}

GSErrCode __ACDLL_CALL RegisterInterface() {
    try {
        const AddOnModule* module = loadedAddOn();
        if (module == nullptr)
            return APIERR_GENERAL;
        const SvxError registered = module->entry.registerInterface();
        unloadUnlessInitialized(addOnModule());
        return archicadError(registered);
    } catch (...) {
        return archicadFailure(std::current_exception());
    }
}

// The add-on's token is the state's address; from here on it is the only token the table takes.
GSErrCode __ACDLL_CALL Initialize() {
    try {
        const AddOnModule* module = loadedAddOn();
        if (module == nullptr)
            return APIERR_GENERAL;
        AdapterState& state = adapterState();
        state.tokenHandedOut = true;
        return archicadError(module->entry.initialize(&state));
    } catch (...) {
        return archicadFailure(std::current_exception());
    }
}

// The add-on frees its own data first, while the table still works for it; then the adapter
// releases what is left and unloads the module, so that a later Initialize starts afresh.
GSErrCode __ACDLL_CALL FreeData() {
    GSErrCode result = NoError;
    AddOnModule& module = addOnModule();
    try {
        if (module.library)
            result = archicadError(module.entry.freeData());
    } catch (...) {
        result = archicadFailure(std::current_exception());
    }
    try {
        const GSErrCode released = releaseState(adapterState());
        if (result == NoError)
            result = released;
    } catch (...) {
        if (result == NoError)
            result = archicadFailure(std::current_exception());
    }
    unload(module);
    return result;
}
