// A bridge manifest as the add-on reads it for an import: bounded file reading, parsing and the
// package check.
#include "archicad23/detail/commands.h"
#include "fuzz_input.h"
#include "input_limits/input_limits.h"
#include "package/package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path file = fuzzing::writeInput("bridge.svxbridge", data, size);
    try {
        const nlohmann::json manifest = quelmar::parseUntrustedJson(ac23::readBridgeText(file));
        (void)quelmar::validatePackage(manifest);
    } catch (const std::exception&) {
        // Refused packages end the import with their message.
    }
    return 0;
}
