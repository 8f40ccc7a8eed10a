// Moving an owned handle or named event; the same on every system. What closing one means is in
// posix/pipe.cpp and win32/pipe.cpp.
#include "platform/pipe.h"

#include <utility>

namespace platform {

Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.release();
    }
    return *this;
}

NativeHandle Handle::release() noexcept { return std::exchange(handle_, invalid()); }

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
    if (this != &other) {
        removeName();
        handle_ = std::move(other.handle_);
        removeOnClose_ = std::exchange(other.removeOnClose_, {});
    }
    return *this;
}

NamedEvent::~NamedEvent() { removeName(); }

} // namespace platform
