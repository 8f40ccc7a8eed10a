// A Selvox reply as the transfer takes it in: the reply's value or error, then the state's unit,
// export key, display settings and the fingerprint of every layer.
#include "driver/detail/driver.h"
#include "fuzz_input.h"
#include "input_limits/input_limits.h"

using nlohmann::json;

namespace {

void useState(const json& state) {
    (void)quelmar::metresPerUnit(quelmar::parseSourceUnit(state.value("source_unit", std::string("m"))));
    const json exportKey = state.value("bridge_export_key", json::object());
    quelmar::validateExportAppearance(quelmar::fillExportAppearance(exportKey));
    for (const json& layer : state.value("layers", json::array()))
        (void)quelmar::computeFingerprint(state.value("project", json()), layer, exportKey, 0.001, json::object());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const json reply = quelmar::parseUntrustedJson(fuzzing::textOf(data, size));
        useState(quelmar::mcp::replyValue(reply));
    } catch (const quelmar::mcp::Error& error) {
        (void)error.details().dump();
    } catch (const std::exception&) {
        // Malformed replies and refused states end the call.
    }
    return 0;
}
