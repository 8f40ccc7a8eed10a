// Host memory, plain arrays and locations as the add-on receives them. All of it lives in the
// adapter's registries: a pointer the adapter never handed out, or one already released, is
// refused with APIERR_BADPARS, so a slip of the add-on's is an error code and never a crash.
#include "archicad23_adapter/acapi/state.h"

#include <cstring>
#include <limits>

namespace ac23adapter {

namespace {

SvxError badPars() {
    return svxError(APIERR_BADPARS);
}

// Up to `limit` units of a fixed UTF-16 field, as far as its terminating zero.
std::u16string fixedText(const GS::uchar_t* units, std::size_t limit) {
    std::u16string text;
    for (std::size_t at = 0; at < limit && units[at] != 0; ++at)
        text.push_back(static_cast<char16_t>(units[at]));
    return text;
}

// The add-on's record of one of Archicad's parameters. Only simple numeric values of types the
// add-on knows are shown; texts, arrays and the rest travel in Archicad's own list beside it.
SvxParameter svxParameter(const API_AddParType& parameter) {
    SvxParameter record{};
    std::memcpy(record.name, parameter.name, strnlen(parameter.name, sizeof parameter.name));
    record.type = svxParameterType(parameter.typeID);
    record.isArray = parameter.typeMod == API_ParArray ? 1 : 0;
    record.flags = parameter.flags;
    if (parameter.typeMod == API_ParSimple && record.type != kSvxParamOther)
        record.value = parameter.value.real;
    // A description Archicad holds in broken UTF-16 is no reason to refuse the parameter.
    const std::optional<std::string> description =
        utf8FromUtf16(fixedText(parameter.uDescname, API_UAddParDescLen));
    if (description)
        copyUtf8(*description, record.description, sizeof record.description);
    return record;
}

SvxError memoryNew(void* host, SvxToken token, uint64_t size, SvxHandle* handle) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        if (!tokenValid(state, token) || handle == nullptr)
            return badPars();
        *handle = nullptr;
        if (size > static_cast<uint64_t>(std::numeric_limits<GSSize>::max()))
            return svxError(APIERR_MEMFULL);
        OwnedHandle bytes(BMAllocateHandle(static_cast<GSSize>(size), ALLOCATE_CLEAR, 0));
        if (!bytes)
            return svxError(APIERR_MEMFULL);
        *handle = adoptMemory(state, std::move(bytes));
        return SvxError(0);
    });
}

void* memoryData(void* host, SvxHandle handle) {
    try {
        const SvxMemory* memory = stateOf(host).memory.find(handle);
        return memory == nullptr || memory->bytes == nullptr ? nullptr : static_cast<void*>(*memory->bytes);
    } catch (...) {
        return nullptr;
    }
}

uint64_t memorySize(void* host, SvxHandle handle) {
    try {
        const SvxMemory* memory = stateOf(host).memory.find(handle);
        return memory == nullptr ? 0 : handleBytes(memory->bytes);
    } catch (...) {
        return 0;
    }
}

SvxError memoryFree(void* host, SvxHandle handle) {
    return guardedEntry([&] {
        const std::unique_ptr<SvxMemory> memory = stateOf(host).memory.take(handle);
        if (!memory)
            return badPars();
        OwnedHandle bytes(memory->bytes);
        OwnedAddPars params(memory->params);
        return SvxError(0);
    });
}

SvxError memoryFreePointer(void* host, void* pointer) {
    return guardedEntry([&] { return stateOf(host).pointers.release(pointer) ? SvxError(0) : badPars(); });
}

SvxError locationCreate(void* host, SvxToken token, const char* utf8Path, SvxLocation** location) {
    return guardedEntry([&] {
        AdapterState& state = stateOf(host);
        if (!tokenValid(state, token) || utf8Path == nullptr || location == nullptr)
            return badPars();
        *location = nullptr;
        // GS::UniString would put fillers in place of broken UTF-8 and name another file.
        const std::optional<std::u16string> path = utf16FromUtf8(utf8Path);
        if (!path || path->empty())
            return svxError(APIERR_BADNAME);
        auto created = std::unique_ptr<SvxLocation>(new SvxLocation{IO::Location(GS::UniString(utf8Path, CC_UTF8))});
        if (const GSErrCode status = created->location.GetStatus())
            return svxError(status);
        *location = state.locations.add(std::move(created));
        return SvxError(0);
    });
}

SvxError locationFree(void* host, SvxLocation* location) {
    return guardedEntry([&] { return stateOf(host).locations.take(location) ? SvxError(0) : badPars(); });
}

} // namespace

std::size_t handleBytes(GSConstHandle handle) {
    return handle == nullptr ? 0 : static_cast<std::size_t>(BMGetHandleSize(handle));
}

SvxMemory* adoptMemory(AdapterState& state, OwnedHandle bytes, OwnedAddPars params) {
    SvxMemory* memory = state.memory.add(std::make_unique<SvxMemory>());
    memory->bytes = bytes.release();
    memory->params = params.release();
    return memory;
}

SvxMemory* parameterHandle(AdapterState& state, OwnedAddPars params) {
    const std::size_t count = handleBytes(reinterpret_cast<GSConstHandle>(params.get())) / sizeof(API_AddParType);
    OwnedHandle bytes(BMAllocateHandle(static_cast<GSSize>(count * sizeof(SvxParameter)), ALLOCATE_CLEAR, 0));
    if (!bytes)
        throw std::bad_alloc();
    SvxParameter* records = reinterpret_cast<SvxParameter*>(*bytes);
    for (std::size_t at = 0; at < count; ++at)
        records[at] = svxParameter((*params)[at]);
    return adoptMemory(state, std::move(bytes), std::move(params));
}

void fillMemoryEntries(SvxHostTable& table) {
    table.memoryNew = memoryNew;
    table.memoryData = memoryData;
    table.memorySize = memorySize;
    table.memoryFree = memoryFree;
    table.memoryFreePointer = memoryFreePointer;
    table.locationCreate = locationCreate;
    table.locationFree = locationFree;
}

} // namespace ac23adapter
