// Commands of other add-ons (the Point Cloud Importer) and the parameter lists they take.
#include "archicad23_adapter/acapi/state.h"

#include <cstring>

namespace ac23adapter {

namespace {

SvxError badPars() {
    return svxError(APIERR_BADPARS);
}

API_ModulID archicadModule(const SvxModuleId& module) {
    API_ModulID id;
    id.developerID = module.developerId;
    id.localID = module.localId;
    return id;
}

SvxError addOnCommandAvailable(void* host, SvxToken token, const SvxModuleId* module, uint32_t command,
                               int32_t version) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        if (!tokenValid(state, token) || module == nullptr)
            return badPars();
        const API_ModulID id = archicadModule(*module);
        return svxError(ACAPI_Command_Test(&id, command, version));
    });
}

struct FreeParamList {
    void operator()(GSHandle list) const noexcept { ACAPI_Goodies(APIAny_FreeMDCLParameterListID, &list); }
};

SvxError paramListCreate(void* host, SvxToken token, SvxParamList** list) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        if (!tokenValid(state, token) || list == nullptr)
            return badPars();
        *list = nullptr;
        GSHandle created = nullptr;
        const GSErrCode err = ACAPI_Goodies(APIAny_InitMDCLParameterListID, &created);
        std::unique_ptr<GSPtr, FreeParamList> owned(created);
        if (err != NoError)
            return svxError(err);
        SvxParamList* registered = state.paramLists.add(std::make_unique<SvxParamList>());
        registered->list = owned.release();
        *list = registered;
        return SvxError(0);
    });
}

// The importer reads its locations as IO::Location pointers, so a location the adapter handed
// out goes in as the IO::Location inside it. Whether Archicad copies the name or keeps the
// pointer is unverified; the add-on names its parameters with literals, which outlive every list.
SvxError paramListAddPointer(void* host, SvxToken token, SvxParamList* list, const char* name, int32_t type,
                             void* value) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        if (!tokenValid(state, token) || !state.paramLists.contains(list) || name == nullptr ||
            type != SVX_PARAM_POINTER)
            return badPars();
        if (SvxLocation* location = state.locations.find(value))
            value = &location->location;
        API_MDCLParameter parameter;
        std::memset(&parameter, 0, sizeof parameter);
        parameter.name = name;
        parameter.type = MDCLPar_pointer;
        parameter.ptr_par = value;
        return svxError(ACAPI_Goodies(APIAny_AddMDCLParameterID, list->list, &parameter));
    });
}

SvxError paramListFree(void* host, SvxToken token, SvxParamList* list) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        if (!tokenValid(state, token))
            return badPars();
        const std::unique_ptr<SvxParamList> owned = state.paramLists.take(list);
        if (!owned)
            return badPars();
        return svxError(ACAPI_Goodies(APIAny_FreeMDCLParameterListID, &owned->list));
    });
}

// What the command answers lands at `result`, whose size only the add-on and the command know.
SvxError addOnCommandCall(void* host, SvxToken token, const SvxModuleId* module, uint32_t command, int32_t version,
                          SvxParamList* list, void* result, int32_t silent) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        if (!tokenValid(state, token) || module == nullptr || (list != nullptr && !state.paramLists.contains(list)))
            return badPars();
        const API_ModulID id = archicadModule(*module);
        return svxError(ACAPI_Command_Call(&id, command, version, list == nullptr ? nullptr : list->list,
                                           static_cast<GSPtr>(result), silent != 0));
    });
}

} // namespace

void fillCommandEntries(SvxHostTable& table) {
    table.addOnCommandAvailable = addOnCommandAvailable;
    table.paramListCreate = paramListCreate;
    table.paramListAddPointer = paramListAddPointer;
    table.paramListFree = paramListFree;
    table.addOnCommandCall = addOnCommandCall;
}

} // namespace ac23adapter
