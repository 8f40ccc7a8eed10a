// The project as a whole: its stories, and the data the add-on keeps in it. The entries on
// libraries, elements and other add-ons' commands fill their parts of the table from their own
// files.
#include "archicad23_adapter/acapi/state.h"

#include <cstring>
#include <vector>

namespace ac23adapter {

namespace {

SvxError badPars() {
    return svxError(APIERR_BADPARS);
}

GS::UniString uniString(const std::u16string& text) {
    const std::vector<GS::uchar_t> units(text.begin(), text.end());
    return GS::UniString(units.data(), static_cast<USize>(units.size()));
}

// Archicad's list includes a virtual story above the top one; the add-on looks its current story
// up by index, so the extra entry does no harm.
SvxError storySettings(void* host, SvxToken token, SvxStoryList* stories) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        if (!tokenValid(state, token) || stories == nullptr)
            return badPars();
        *stories = SvxStoryList{};
        API_StoryInfo info;
        std::memset(&info, 0, sizeof info);
        const GSErrCode err = ACAPI_Environment(APIEnv_GetStorySettingsID, &info, nullptr);
        const OwnedHandle data(reinterpret_cast<GSHandle>(info.data));
        if (err != NoError)
            return svxError(err);
        const std::size_t count = handleBytes(data.get()) / sizeof(API_StoryType);
        auto* list = static_cast<SvxStory*>(state.pointers.allocate(count * sizeof(SvxStory)));
        for (std::size_t at = 0; at < count; ++at)
            list[at] = SvxStory{(*info.data)[at].index, (*info.data)[at].level};
        stories->first = info.firstStory;
        stories->last = info.lastStory;
        stories->current = info.actStory;
        stories->count = static_cast<uint32_t>(count);
        stories->stories = list;
        return SvxError(0);
    });
}

SvxError storyListRelease(void* host, SvxToken token, SvxStoryList* stories) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        if (!tokenValid(state, token) || stories == nullptr)
            return badPars();
        if (stories->stories == nullptr)
            return SvxError(0);
        if (!state.pointers.release(stories->stories))
            return badPars();
        stories->stories = nullptr;
        stories->count = 0;
        return SvxError(0);
    });
}

// Project data is Archicad's module data: saved with the project under the add-on's MDID and a
// name, and written whenever the add-on likes, also inside the undoable placement. Add-on objects
// are what Teamwork shares among its members, but each must be reserved before it is changed,
// which a placement cannot wait for. Unverified on a workstation: whether module data written by
// one Teamwork member reaches the others, and whether undoing the placement undoes its store.
SvxError projectDataGet(void* host, SvxToken token, const char* name, SvxHandle* data) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        if (!tokenValid(state, token) || data == nullptr)
            return badPars();
        *data = nullptr;
        const std::optional<std::u16string> moduleName = moduleDataName(name);
        if (!moduleName)
            return svxError(APIERR_BADNAME);
        API_ModulData info;
        std::memset(&info, 0, sizeof info);
        const GSErrCode err = ACAPI_ModulData_Get(&info, uniString(*moduleName));
        OwnedHandle bytes(info.dataHdl);
        if (err != NoError)
            return svxError(err);
        if (const int32_t refused = checkProjectData(ProjectDataFrame{info.dataVersion, info.platformSign}))
            return svxError(refused);
        *data = adoptMemory(state, std::move(bytes));
        return SvxError(0);
    });
}

// Archicad keeps a copy of the bytes; the handle stays the add-on's.
SvxError projectDataSet(void* host, SvxToken token, const char* name, SvxHandle data) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        const SvxMemory* memory = state.memory.find(data);
        if (!tokenValid(state, token) || memory == nullptr)
            return badPars();
        const std::optional<std::u16string> moduleName = moduleDataName(name);
        if (!moduleName)
            return svxError(APIERR_BADNAME);
        const ProjectDataFrame frame = projectDataFrame();
        API_ModulData info;
        std::memset(&info, 0, sizeof info);
        info.dataVersion = frame.version;
        info.platformSign = frame.platformSign;
        info.dataHdl = memory->bytes;
        return svxError(ACAPI_ModulData_Store(&info, uniString(*moduleName)));
    });
}

} // namespace

void fillProjectEntries(SvxHostTable& table) {
    table.storySettings = storySettings;
    table.storyListRelease = storyListRelease;
    fillLibraryEntries(table);
    fillElementEntries(table);
    fillCommandEntries(table);
    table.projectDataGet = projectDataGet;
    table.projectDataSet = projectDataSet;
}

} // namespace ac23adapter
