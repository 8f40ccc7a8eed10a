#include "driver/driver.h"

#include "applink/applink.h"

#include <stdexcept>

namespace quelmar {

using nlohmann::json;

namespace {

// The Selvox window to use: the one named by --pid, or the only one running.
std::uint32_t chooseWindow(const BridgeOptions& options) {
    const json sessions = mcp::discoverSessions(options.sessionDirectory);
    if (options.pid != 0)
        return options.pid;
    if (sessions.empty())
        throw std::runtime_error("Open Selvox and enable its local MCP connection first");
    if (sessions.size() > 1)
        throw std::runtime_error(
            "More than one Selvox window: specify --pid or leave only the intended window open");
    return sessions.front().at("pid").get<std::uint32_t>();
}

} // namespace

void runTransfer(const BridgeOptions& options) {
    const std::uint32_t pid = chooseWindow(options);
    (void)pid;
    throw std::runtime_error("Talking to the Selvox window is not available in this build yet");
}

} // namespace quelmar
