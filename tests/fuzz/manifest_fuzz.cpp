// A bridge manifest from disk: read, validated as a package and checked as a previous manifest.
#include "fuzz_input.h"
#include "package/package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path file = fuzzing::writeInput("bridge.svxbridge", data, size);
    try {
        const nlohmann::json manifest = quelmar::readJsonFile(file);
        quelmar::checkPreviousManifest(manifest, manifest.value("project", nlohmann::json()));
        (void)quelmar::validatePackage(manifest);
        (void)manifest.dump(2);
    } catch (const std::exception&) {
        // Refused manifests end the refresh or the import with their message.
    }
    return 0;
}
