// The adapter module's state and the host objects it hands to the add-on. Built only with
// Archicad's API Development Kit; everything that can be decided without Archicad is in
// adapter.h, and this part only calls ACAPI_* and hands values across.
#pragma once

#include "ACAPinc.h"
#include "Location.hpp"

#include "archicad23_adapter/adapter.h"

#include <memory>
#include <new>

// The host objects of the table (host_api.h declares them opaque).
struct SvxLocation {
    IO::Location location;
};

// Host memory: plain bytes, or a library part's parameters. A parameter handle carries one
// SvxParameter record per Archicad parameter in `bytes` and keeps Archicad's own list in
// `params`, so that array and text parameters come back untouched when the add-on's edited
// values are copied into a copy of it.
struct SvxMemory {
    GSHandle bytes = nullptr;
    API_AddParType** params = nullptr;
};

// Parameters of another add-on's command (an MDCL parameter list).
struct SvxParamList {
    GSHandle list = nullptr;
};

namespace ac23adapter {

// Everything the adapter keeps while Archicad runs it. One instance, made when Archicad first
// calls the module and gone when it frees it; the table's `host` and the add-on's token both
// point at it.
struct AdapterState {
    Registry<SvxLocation> locations;
    Registry<SvxMemory> memory;
    Registry<SvxParamList> paramLists;
    PointerRegistry pointers;
    ProgressScale progress;
    bool processWindowOpen = false;
    bool libraryPartOpen = false;
    API_LibPart openPart = {}; // the part between libraryPartCreate and libraryPartSave
    // Where the open part is written: the adapter's own copy, so that the part can still be saved
    // after the add-on has released the location it named.
    std::unique_ptr<IO::Location> openPartLocation;

    // Whether the add-on holds its token. Before Initialize it has none and calls with null
    // (its CheckEnvironment and RegisterInterface reach the table too); after, only the token counts.
    bool tokenHandedOut = false;
    // The string lists the add-on module carries (its SelvoxModuleResources); null when it has none.
    const SvxResources* moduleResources = nullptr;
    // The add-on's menu handlers by menu resource id, called by the one handler Archicad knows.
    std::unordered_map<int32_t, SvxMenuHandler> menuHandlers;
};

// The state behind the table's `host` argument, and whether a token is the one handed out.
AdapterState& stateOf(void* host);
bool tokenValid(const AdapterState& state, SvxToken token);
// The one state, for Archicad's callbacks, which carry no host argument (menu commands).
AdapterState& adapterState();

// Each group of entries fills its part of the table.
void fillInterfaceEntries(SvxHostTable& table);   // resources, menus, report, process window, dialogs, undo
void fillProjectEntries(SvxHostTable& table);     // stories, libraries, parts, elements, user data, selection,
                                                  // other add-ons' commands, project data
void fillMemoryEntries(SvxHostTable& table);      // memory, pointers, locations
// The parts of fillProjectEntries, one file each.
void fillLibraryEntries(SvxHostTable& table);     // library folders, library parts, their parameters
void fillElementEntries(SvxHostTable& table);     // elements, their user data, the selection
void fillCommandEntries(SvxHostTable& table);     // other add-ons' commands and their parameter lists

// ---- Shared by the project and memory entries ---------------------------------------------------

// Owners of the handles Archicad hands out, so that every path gives them back.
struct KillHandle {
    void operator()(GSHandle handle) const noexcept { BMKillHandle(&handle); }
};
using OwnedHandle = std::unique_ptr<GSPtr, KillHandle>;
struct DisposeAddPars {
    void operator()(API_AddParType** params) const noexcept { ACAPI_DisposeAddParHdl(&params); }
};
using OwnedAddPars = std::unique_ptr<API_AddParType*, DisposeAddPars>;

// Runs an entry's body: no exception crosses the table, and running out of memory is Archicad's
// own APIERR_MEMFULL.
template <class Body>
SvxError guardedEntry(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return svxError(APIERR_MEMFULL);
    } catch (...) {
        return svxError(APIERR_GENERAL);
    }
}

// The bytes a handle holds; 0 for none.
std::size_t handleBytes(GSConstHandle handle);
// Host memory for the add-on that takes over handles Archicad made (either may be null).
SvxMemory* adoptMemory(AdapterState& state, OwnedHandle bytes, OwnedAddPars params = OwnedAddPars());
// A parameter handle over Archicad's parameter list, which it takes over: one SvxParameter record
// per parameter, in Archicad's order.
SvxMemory* parameterHandle(AdapterState& state, OwnedAddPars params);
// Saves the part between libraryPartCreate and libraryPartSave, if there is one: Archicad keeps
// its scratch file open until then and refuses to start another part. FreeData calls it too.
GSErrCode saveOpenLibraryPart(AdapterState& state);

} // namespace ac23adapter
