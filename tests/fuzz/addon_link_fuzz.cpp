// The bridge link stored on a placed object, as the add-on reads it back from the host.
#include "archicad23/detail/commands.h"
#include "fuzz_input.h"

namespace {

struct LinkData {
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
};

SvxHandle linkHandle(void* host) { return reinterpret_cast<SvxHandle>(host); }

SvxHostTable linkHost(LinkData& link) {
    SvxHostTable table{};
    table.host = &link;
    table.elementUserDataGet = [](void* host, SvxToken, const SvxGuid*, SvxUserData* data) -> SvxError {
        data->data = linkHandle(host);
        return 0;
    };
    table.memoryData = [](void* host, SvxHandle) -> void* {
        return const_cast<std::uint8_t*>(static_cast<LinkData*>(host)->bytes);
    };
    table.memorySize = [](void* host, SvxHandle) -> std::uint64_t { return static_cast<LinkData*>(host)->size; };
    table.memoryFree = [](void*, SvxHandle) -> SvxError { return 0; };
    return table;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    LinkData link{data, size};
    const SvxHostTable table = linkHost(link);
    const ac23::Host host(table, nullptr);
    SvxElement element{};
    try {
        const nlohmann::json value = ac23::readBridgeLink(host, element);
        (void)value.dump();
    } catch (const std::exception&) {
        // Objects without a valid link are refused with their message.
    }
    return 0;
}
