// A session file of this process's window: discovery never fails because of a file's content.
#include "applink/applink.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path directory = fuzzing::scratchDirectory() / "sessions";
    std::filesystem::create_directories(directory);
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    fuzzing::writeInput("sessions/" + std::to_string(pid) + ".json", data, size);
    const nlohmann::json sessions = quelmar::mcp::discoverSessions(directory);
    try {
        const nlohmann::json chosen = quelmar::mcp::selectSession(sessions, pid);
        (void)chosen.dump();
    } catch (const quelmar::mcp::Error&) {
        // No usable session in the file.
    }
    return 0;
}
