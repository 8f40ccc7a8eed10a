// Arrays the adapter hands to the add-on come back to it by bare pointer. Knowing which pointers
// are live turns a double release or a stray pointer into a refusal instead of heap damage inside
// Archicad's process.
#include "archicad23_adapter/adapter.h"

namespace ac23adapter {

void* PointerRegistry::allocate(std::size_t bytes) {
    // An empty array still gets an address of its own: new[] never answers null, nor the same
    // address twice, even for no bytes.
    std::unique_ptr<std::byte[]> block = std::make_unique<std::byte[]>(bytes);
    void* pointer = block.get();
    live_.emplace(pointer, std::move(block));
    return pointer;
}

bool PointerRegistry::release(void* pointer) {
    return pointer != nullptr && live_.erase(pointer) == 1;
}

} // namespace ac23adapter
