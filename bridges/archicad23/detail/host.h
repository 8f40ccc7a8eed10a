// The host as the add-on's commands see it: the function table and the token, calls that report
// a missing table entry as a host code, host failures raised with their step text, and owners for
// everything the host hands out.
#pragma once

#include "archicad23/host/host_api.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace ac23 {

// The add-on's own codes. 'SV' in the high bytes keeps them apart from every Archicad code
// (APIErrorStart is 0x81060000, its modules use other 0x81xx0000 ranges): a "not supported" from
// Archicad must never read as a missing entry, nor a host failure as one of ours.
inline constexpr SvxError kGeneralError = static_cast<SvxError>(0x53560001);
inline constexpr SvxError kHostEntryMissing = static_cast<SvxError>(0x53560002);

// "<step> (Archicad error <code>)" for a nonzero code.
void throwOnHostError(SvxError code, std::string_view step);

class Host {
public:
    Host(const SvxHostTable& table, SvxToken token) noexcept : table_(table), token_(token) {}

    // Calls a host operation that takes the token; an operation the host did not fill in fails
    // as a missing host entry.
    template <class Function, class... Arguments>
    SvxError call(Function SvxHostTable::*entry, Arguments&&... arguments) const {
        Function function = table_.*entry;
        if (function == nullptr)
            return kHostEntryMissing;
        return function(table_.host, token_, std::forward<Arguments>(arguments)...);
    }

    void* data(SvxHandle handle) const noexcept;
    std::uint64_t size(SvxHandle handle) const noexcept;
    void release(SvxHandle handle) const noexcept;
    void releasePointer(void* pointer) const noexcept;
    void release(SvxLocation* location) const noexcept;

private:
    const SvxHostTable& table_;
    SvxToken token_;
};

// Host memory owned by the add-on.
class HostMemory {
public:
    explicit HostMemory(const Host& host, SvxHandle handle = nullptr) noexcept : host_(&host), handle_(handle) {}
    HostMemory(HostMemory&& other) noexcept : host_(other.host_), handle_(std::exchange(other.handle_, nullptr)) {}
    HostMemory& operator=(HostMemory&&) = delete;
    ~HostMemory() { host_->release(handle_); }

    SvxHandle get() const noexcept { return handle_; }
    SvxHandle* out() noexcept { return &handle_; }
    std::uint64_t size() const noexcept { return handle_ ? host_->size(handle_) : 0; }
    template <class T> T* as() const noexcept { return handle_ ? static_cast<T*>(host_->data(handle_)) : nullptr; }

private:
    const Host* host_;
    SvxHandle handle_;
};

// A host file location made from a path, released when it goes away.
class HostLocation {
public:
    // Fails with the step text when the host cannot make the location.
    HostLocation(const Host& host, const std::string& utf8Path, std::string_view step);
    HostLocation(const HostLocation&) = delete;
    HostLocation& operator=(const HostLocation&) = delete;
    ~HostLocation() { host_->release(location_); }

    SvxLocation* get() const noexcept { return location_; }

private:
    const Host* host_;
    SvxLocation* location_ = nullptr;
};

} // namespace ac23
