/*
 * Turns the host's function table into C++ calls. A non-zero error code becomes a runtime_error
 * naming the step and the code. The memory and location helpers do nothing, or return null or 0,
 * when the table lacks an entry or the handle is null. HostLocation builds its location through
 * locationCreate and throws on failure.
 */
#include "archicad23/detail/host.h"

#include <stdexcept>

namespace ac23 {

// For example, step "Write GDL section" with code 5 gives "Write GDL section (Archicad error 5)".
void throwOnHostError(SvxError code, std::string_view step) {
    if (code != 0)
        throw std::runtime_error(std::string(step) + " (Archicad error " + std::to_string(code) + ")");
}

// Yields nullptr when the table has no memoryData, so callers must check the pointer.
void* Host::data(SvxHandle handle) const noexcept {
    return table_.memoryData != nullptr ? table_.memoryData(table_.host, handle) : nullptr;
}

std::uint64_t Host::size(SvxHandle handle) const noexcept {
    return table_.memorySize != nullptr ? table_.memorySize(table_.host, handle) : 0;
}

void Host::release(SvxHandle handle) const noexcept {
    if (handle != nullptr && table_.memoryFree != nullptr)
        table_.memoryFree(table_.host, handle);
}

void Host::releasePointer(void* pointer) const noexcept {
    if (pointer != nullptr && table_.memoryFreePointer != nullptr)
        table_.memoryFreePointer(table_.host, pointer);
}

void Host::release(SvxLocation* location) const noexcept {
    if (location != nullptr && table_.locationFree != nullptr)
        table_.locationFree(table_.host, location);
}

// A failing locationCreate throws with the caller's step.
HostLocation::HostLocation(const Host& host, const std::string& utf8Path, std::string_view step) : host_(&host) {
    throwOnHostError(host.call(&SvxHostTable::locationCreate, utf8Path.c_str(), &location_), step);
}

} // namespace ac23
