// Elements as the add-on places and reads them: the object's defaults, its fields and
// parameters, creation and the change to a new library part, the link kept on the element as
// user data, and the selection the add-on's commands work on.
#include "archicad23_adapter/acapi/state.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace ac23adapter {

namespace {

SvxError badPars() {
    return svxError(APIERR_BADPARS);
}

std::size_t parameterCount(API_AddParType** params) {
    return handleBytes(reinterpret_cast<GSConstHandle>(params)) / sizeof(API_AddParType);
}

std::string_view fixedName(const char* name, std::size_t size) {
    return std::string_view(name, strnlen(name, size));
}

// An element's memo, whose handles go back to Archicad on every path.
class Memo {
public:
    Memo() { std::memset(&memo_, 0, sizeof memo_); }
    Memo(const Memo&) = delete;
    Memo& operator=(const Memo&) = delete;
    ~Memo() { ACAPI_DisposeElemMemoHdls(&memo_); }

    API_ElementMemo* get() { return &memo_; }
    // The parameter list, now the caller's.
    OwnedAddPars takeParams() {
        OwnedAddPars params(memo_.params);
        memo_.params = nullptr;
        return params;
    }
    void setParams(OwnedAddPars params) {
        OwnedAddPars previous(memo_.params);
        memo_.params = params.release();
    }

private:
    API_ElementMemo memo_;
};

API_Element zeroedElement() {
    API_Element element;
    std::memset(&element, 0, sizeof element);
    return element;
}

std::optional<API_Guid> archicadGuid(const SvxGuid& guid) {
    const std::optional<std::string> text = archicadGuidText(guid);
    if (!text)
        return std::nullopt;
    return APIGuidFromString(text->c_str());
}

std::optional<SvxGuid> svxGuidOf(const API_Guid& guid) {
    const std::string text(APIGuidToString(guid).ToCStr(0, GS::MaxUSize, CC_UTF8).Get());
    return svxGuid(text);
}

// The add-on's fields of an element; the object's own only for an object, since the record is a
// union over every element type.
std::optional<SvxElement> svxElement(const API_Element& element) {
    const std::optional<SvxGuid> guid = svxGuidOf(element.header.guid);
    if (!guid)
        return std::nullopt;
    SvxElement record{};
    record.guid = *guid;
    record.type = svxElementType(element.header.typeID);
    record.story = element.header.floorInd;
    if (record.type != SVX_ELEMENT_OBJECT)
        return record;
    const API_ObjectType& object = element.object;
    record.libraryPart = object.libInd;
    record.x = object.pos.x;
    record.y = object.pos.y;
    record.elevation = object.level;
    record.angle = object.angle;
    record.xRatio = object.xRatio;
    record.yRatio = object.yRatio;
    record.mirrored = object.reflected ? 1 : 0;
    record.fixedSize = object.useXYFixSize ? 1 : 0;
    return record;
}

// Stories are numbered in a short in Archicad's element header.
std::optional<short> archicadStory(int32_t story) {
    if (story < std::numeric_limits<short>::min() || story > std::numeric_limits<short>::max())
        return std::nullopt;
    return static_cast<short>(story);
}

// The add-on's fields over an object's record; Archicad's defaults keep everything else (pens,
// layer, materials ...). False when the story does not fit Archicad's header.
bool overlayObject(const SvxElement& record, API_Element& element) {
    const std::optional<short> story = archicadStory(record.story);
    if (!story)
        return false;
    element.header.floorInd = *story;
    API_ObjectType& object = element.object;
    object.libInd = record.libraryPart;
    object.pos.x = record.x;
    object.pos.y = record.y;
    object.level = record.elevation;
    object.angle = record.angle;
    object.xRatio = record.xRatio;
    object.yRatio = record.yRatio;
    object.reflected = record.mirrored != 0;
    object.useXYFixSize = record.fixedSize != 0;
    return true;
}

GSHandle duplicate(GSConstHandle source) {
    GSHandle copy = nullptr;
    if (BMHandleToHandle(source, &copy) != NoError || copy == nullptr)
        throw std::bad_alloc();
    return copy;
}

// A copy of Archicad's parameter list that owns its own arrays and value descriptions, so that
// the memo it goes into and the parameter handle it came from are each disposed of once.
OwnedAddPars copyParameters(API_AddParType** source) {
    OwnedAddPars copy(reinterpret_cast<API_AddParType**>(duplicate(reinterpret_cast<GSConstHandle>(source))));
    const std::size_t count = parameterCount(copy.get());
    // Until each is copied in turn, the nested lists still belong to the source.
    for (std::size_t at = 0; at < count; ++at) {
        API_AddParType& parameter = (*copy)[at];
        parameter.arrayDescriptions = nullptr;
        if (parameter.typeMod == API_ParArray)
            parameter.value.array = nullptr;
    }
    for (std::size_t at = 0; at < count; ++at) {
        const API_AddParType& from = (*source)[at];
        if (from.typeMod == API_ParArray && from.value.array != nullptr)
            (*copy)[at].value.array = duplicate(from.value.array);
        if (from.arrayDescriptions != nullptr)
            (*copy)[at].arrayDescriptions = duplicate(from.arrayDescriptions);
    }
    return copy;
}

// Whether the add-on's record edits the value of Archicad's parameter at the same place: a simple
// numeric parameter of a type the add-on knows, under the same name.
bool takesEditedValue(const API_AddParType& parameter, const SvxParameter& record) {
#ifdef ServerMainVers_2300
    // Dictionary parameters (from Archicad 23) hold no number in the value.
    if (parameter.typeID == APIParT_Dictionary)
        return false;
#endif
    const int32_t type = svxParameterType(parameter.typeID);
    return parameter.typeMod == API_ParSimple && type != kSvxParamOther && record.type == type &&
           record.isArray == 0 &&
           fixedName(record.name, sizeof record.name) == fixedName(parameter.name, sizeof parameter.name);
}

// Archicad's list of a parameter handle with the add-on's edited values. Texts, arrays and
// parameters the add-on does not know reach Archicad as Archicad gave them.
OwnedAddPars editedParameters(const SvxMemory& handle) {
    OwnedAddPars edited = copyParameters(handle.params);
    const std::size_t count = parameterCount(edited.get());
    const std::size_t records = handleBytes(handle.bytes) / sizeof(SvxParameter);
    for (std::size_t at = 0; at < std::min(count, records); ++at) {
        API_AddParType& parameter = (*edited)[at];
        const SvxParameter& record = reinterpret_cast<const SvxParameter*>(*handle.bytes)[at];
        if (takesEditedValue(parameter, record))
            parameter.value.real = record.value;
    }
    return edited;
}

// A handle the add-on may hand as an element's parameters: one made from Archicad's list.
const SvxMemory* parameterHandleOf(const AdapterState& state, SvxHandle parameters) {
    const SvxMemory* memory = state.memory.find(parameters);
    return memory != nullptr && memory->params != nullptr ? memory : nullptr;
}

SvxError elementDefaults(void* host, SvxToken token, int32_t type, SvxElement* element, SvxHandle* parameters) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        if (!tokenValid(state, token) || element == nullptr || parameters == nullptr)
            return badPars();
        *parameters = nullptr;
        const std::optional<int32_t> typeId = archicadElementType(type);
        if (!typeId)
            return svxError(APIERR_BADELEMENTTYPE);
        API_Element defaults = zeroedElement();
        defaults.header.typeID = static_cast<API_ElemTypeID>(*typeId);
        Memo memo;
        if (const GSErrCode err = ACAPI_Element_GetDefaults(&defaults, memo.get()))
            return svxError(err);
        const std::optional<SvxElement> record = svxElement(defaults);
        if (!record)
            return svxError(APIERR_GENERAL);
        *parameters = parameterHandle(state, memo.takeParams());
        *element = *record;
        return SvxError(0);
    });
}

SvxError elementGet(void* host, SvxToken token, SvxElement* element) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        if (!tokenValid(state, token) || element == nullptr)
            return badPars();
        const std::optional<API_Guid> guid = archicadGuid(element->guid);
        if (!guid)
            return badPars();
        API_Element found = zeroedElement();
        found.header.guid = *guid;
        if (const GSErrCode err = ACAPI_Element_Get(&found))
            return svxError(err);
        const std::optional<SvxElement> record = svxElement(found);
        if (!record)
            return svxError(APIERR_GENERAL);
        *element = *record;
        return SvxError(0);
    });
}

SvxError elementParameters(void* host, SvxToken token, const SvxGuid* element, SvxHandle* parameters) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        if (!tokenValid(state, token) || element == nullptr || parameters == nullptr)
            return badPars();
        *parameters = nullptr;
        const std::optional<API_Guid> guid = archicadGuid(*element);
        if (!guid)
            return badPars();
        Memo memo;
        if (const GSErrCode err = ACAPI_Element_GetMemo(*guid, memo.get(), APIMemoMask_AddPars))
            return svxError(err);
        *parameters = parameterHandle(state, memo.takeParams());
        return SvxError(0);
    });
}

// A new object on Archicad's current defaults, with the add-on's fields and parameter values.
SvxError elementCreate(void* host, SvxToken token, SvxElement* element, SvxHandle parameters) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        const SvxMemory* handle = parameterHandleOf(state, parameters);
        if (!tokenValid(state, token) || element == nullptr || handle == nullptr)
            return badPars();
        const std::optional<int32_t> typeId = archicadElementType(element->type);
        if (!typeId || *typeId != API_ObjectID)
            return svxError(APIERR_BADELEMENTTYPE);
        API_Element created = zeroedElement();
        created.header.typeID = API_ObjectID;
        Memo memo;
        if (const GSErrCode err = ACAPI_Element_GetDefaults(&created, memo.get()))
            return svxError(err);
        if (!overlayObject(*element, created))
            return badPars();
        memo.setParams(editedParameters(*handle));
        if (const GSErrCode err = ACAPI_Element_Create(&created, memo.get()))
            return svxError(err);
        const std::optional<SvxElement> record = svxElement(created);
        if (!record)
            return svxError(APIERR_GENERAL);
        *element = *record;
        return SvxError(0);
    });
}

// Switches an object to another library part with the add-on's parameter values. The add-on
// writes its link to the GUID it gets back; whether a change with deletion gives the element a
// new GUID is unverified, so the GUID Archicad answers with is the one written back.
SvxError elementChange(void* host, SvxToken token, SvxElement* element, SvxHandle parameters, uint32_t changeMask,
                       int32_t withDelete) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        const SvxMemory* handle = parameterHandleOf(state, parameters);
        if (!tokenValid(state, token) || element == nullptr || handle == nullptr ||
            (changeMask & ~SVX_CHANGE_LIBRARY_PART) != 0)
            return badPars();
        const std::optional<API_Guid> guid = archicadGuid(element->guid);
        if (!guid)
            return badPars();
        API_Element changed = zeroedElement();
        changed.header.guid = *guid;
        if (const GSErrCode err = ACAPI_Element_Get(&changed))
            return svxError(err);
        if (changed.header.typeID != API_ObjectID)
            return svxError(APIERR_BADELEMENTTYPE);
        API_Element mask = zeroedElement();
        if ((changeMask & SVX_CHANGE_LIBRARY_PART) != 0) {
            changed.object.libInd = element->libraryPart;
            ACAPI_ELEMENT_MASK_SET(mask, API_ObjectType, libInd);
        }
        Memo memo;
        memo.setParams(editedParameters(*handle));
        const bool withDel = withDelete != 0;
        if (const GSErrCode err = ACAPI_Element_Change(&changed, &mask, memo.get(), APIMemoMask_AddPars, withDel))
            return svxError(err);
        const std::optional<SvxGuid> changedGuid = svxGuidOf(changed.header.guid);
        if (!changedGuid)
            return svxError(APIERR_GENERAL);
        element->guid = *changedGuid;
        return SvxError(0);
    });
}

API_Elem_Head headOf(const API_Guid& guid) {
    API_Elem_Head head;
    std::memset(&head, 0, sizeof head);
    head.guid = guid;
    return head;
}

// The handle stays the add-on's: Archicad keeps a copy of the bytes with the element.
SvxError elementUserDataSet(void* host, SvxToken token, const SvxGuid* element, const SvxUserData* data) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        if (!tokenValid(state, token) || element == nullptr || data == nullptr)
            return badPars();
        const SvxMemory* bytes = state.memory.find(data->data);
        const std::optional<API_Guid> guid = archicadGuid(*element);
        const std::optional<UserDataFrame> frame = archicadUserData(*data);
        if (bytes == nullptr || !guid || !frame)
            return badPars();
        API_Elem_Head head = headOf(*guid);
        API_ElementUserData userData;
        std::memset(&userData, 0, sizeof userData);
        userData.dataVersion = frame->version;
        userData.platformSign = frame->platformSign;
        userData.flags = frame->flags;
        userData.dataHdl = bytes->bytes;
        return svxError(ACAPI_Element_SetUserData(&head, &userData));
    });
}

// An element without the add-on's data answers with Archicad's own code (APIERR_NOUSERDATA),
// which the add-on reads as "no link".
SvxError elementUserDataGet(void* host, SvxToken token, const SvxGuid* element, SvxUserData* data) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        if (!tokenValid(state, token) || element == nullptr || data == nullptr)
            return badPars();
        *data = SvxUserData{};
        const std::optional<API_Guid> guid = archicadGuid(*element);
        if (!guid)
            return badPars();
        API_Elem_Head head = headOf(*guid);
        API_ElementUserData userData;
        std::memset(&userData, 0, sizeof userData);
        const GSErrCode err = ACAPI_Element_GetUserData(&head, &userData, 0);
        OwnedHandle bytes(userData.dataHdl);
        if (err != NoError)
            return svxError(err);
        SvxUserData answer = svxUserData(UserDataFrame{userData.dataVersion, userData.platformSign, userData.flags});
        answer.data = adoptMemory(state, std::move(bytes));
        *data = answer;
        return SvxError(0);
    });
}

// Which elements count as selected when a marquee cuts them; the add-on asks for those partly
// inside, position 0.
std::optional<API_SelRelativePosID> archicadSelectionPosition(int32_t position) {
    if (position == 0)
        return API_InsidePartially;
    return std::nullopt;
}

SvxError selection(void* host, SvxToken token, int32_t editableOnly, int32_t flag, int32_t position,
                   SvxSelection* selected) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        const std::optional<API_SelRelativePosID> relative = archicadSelectionPosition(position);
        if (!tokenValid(state, token) || selected == nullptr || !relative)
            return badPars();
        *selected = SvxSelection{};
        API_SelectionInfo info;
        std::memset(&info, 0, sizeof info);
#ifdef ServerMainVers_2300
        GS::Array<API_Neig> neigs;
        GSErrCode err = ACAPI_Selection_Get(&info, &neigs, editableOnly != 0, flag != 0, *relative);
        const std::size_t count = neigs.GetSize();
        const API_Neig* neig = count == 0 ? nullptr : &neigs[0];
#else
        API_Neig** neigs = nullptr;
        GSErrCode err = ACAPI_Selection_Get(&info, &neigs, editableOnly != 0, flag != 0, *relative);
        const OwnedHandle neigBytes(reinterpret_cast<GSHandle>(neigs));
        const std::size_t count = handleBytes(neigBytes.get()) / sizeof(API_Neig);
        const API_Neig* neig = count == 0 ? nullptr : *neigs;
#endif
        OwnedHandle marquee(reinterpret_cast<GSHandle>(info.marquee.coords));
        // An empty selection is an answer, not a failure.
        if (err == APIERR_NOSEL)
            err = NoError;
        if (err != NoError)
            return svxError(err);
        std::vector<SvxGuid> guids;
        guids.reserve(count);
        for (std::size_t at = 0; at < count; ++at) {
            const std::optional<SvxGuid> guid = svxGuidOf(neig[at].guid);
            if (!guid)
                return svxError(APIERR_GENERAL);
            guids.push_back(*guid);
        }
        SvxMemory* outline = marquee ? adoptMemory(state, std::move(marquee)) : nullptr;
        void* elements = state.pointers.allocate(count * sizeof(SvxGuid));
        if (count != 0)
            std::memcpy(elements, guids.data(), count * sizeof(SvxGuid));
        selected->elements = static_cast<SvxGuid*>(elements);
        selected->count = static_cast<uint32_t>(count);
        selected->marquee = outline;
        return SvxError(0);
    });
}

} // namespace

void fillElementEntries(SvxHostTable& table) {
    table.elementDefaults = elementDefaults;
    table.elementGet = elementGet;
    table.elementParameters = elementParameters;
    table.elementCreate = elementCreate;
    table.elementChange = elementChange;
    table.elementUserDataSet = elementUserDataSet;
    table.elementUserDataGet = elementUserDataGet;
    table.selection = selection;
}

} // namespace ac23adapter
