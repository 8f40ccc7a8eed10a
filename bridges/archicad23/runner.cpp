// Runs the bridge program beside the add-on as a child process and waits for it while the host's
// process window lets the user cancel.
#include "archicad23/detail/commands.h"

#include "package/package.h"
#include "platform/process.h"
#include "platform/text.h"

#include <chrono>
#include <stdexcept>

namespace ac23 {

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr const char* kBridgeProgram = "selvox_archicad_bridge.exe";
#else
constexpr const char* kBridgeProgram = "selvox_archicad_bridge";
#endif

constexpr std::chrono::milliseconds kPoll{100};
constexpr std::chrono::milliseconds kTerminationWait{5000};
constexpr unsigned kCancelledExitCode = 1223;

// The host's process window, open while the bridge runs.
class ProcessWindow {
public:
    explicit ProcessWindow(const Host& host) : host_(host) {
        host_.call(&SvxHostTable::processWindowOpen, u"Selvox: přenos mračna do Archicadu", 1);
    }
    ProcessWindow(const ProcessWindow&) = delete;
    ProcessWindow& operator=(const ProcessWindow&) = delete;
    ~ProcessWindow() { host_.call(&SvxHostTable::processWindowClose); }

    bool cancelled() const { return host_.call(&SvxHostTable::processWindowCancelled) != 0; }

private:
    const Host& host_;
};

int waitForBridge(const Host& host, platform::ChildProcess& child) {
    const ProcessWindow window(host);
    for (;;) {
        if (const std::optional<int> exitCode = child.wait(kPoll))
            return *exitCode;
        host.call(&SvxHostTable::runtimeClock, 0.01);
        if (window.cancelled()) {
            child.terminate(kCancelledExitCode);
            // A bridge stuck in the kernel may outlast its termination; the user-interface thread
            // waits no longer than this for it and leaves a bridge still there to the system.
            child.wait(kTerminationWait);
            child.abandon();
            throw std::runtime_error("Transfer cancelled. An accepted Selvox export may still finish; inspect "
                                     "Selvox before retrying.");
        }
    }
}

} // namespace

fs::path bridgeExecutablePath() {
    static const int kAddressInThisModule = 0;
    return parentFolder(platform::moduleFilePath(&kAddressInThisModule)) / kBridgeProgram;
}

fs::path newRevisionPath(const fs::path& base) {
    return platform::pathFromUtf8(platform::utf8FromPath(base) + "-" + platform::newGuid());
}

void runBridge(const Host& host, const std::vector<std::string>& arguments, const fs::path& errorFile) {
    const fs::path program = bridgeExecutablePath();
    std::error_code code;
    if (!fs::exists(program, code))
        throw std::runtime_error("Keep selvox_archicad_bridge.exe and its DLLs next to the SelvoxBridge APX");
    platform::SystemResult<platform::ChildProcess> started = platform::ChildProcess::start(program, arguments);
    if (started.error != 0)
        throw std::runtime_error("Cannot start the Selvox bridge helper");
    if (waitForBridge(host, started.value) == 0)
        return;
    // A bridge that failed before it could word its failure leaves no error file, or an empty one.
    std::string message;
    try {
        message = readBridgeText(errorFile);
    } catch (const std::exception&) {
    }
    throw std::runtime_error(message.empty() ? "Selvox bridge helper failed" : message);
}

fs::path requestTransfer(const Host& host, const fs::path& base, std::string_view scope,
                         const fs::path& previousManifest) {
    const fs::path revision = newRevisionPath(base);
    std::vector<std::string> arguments = {"--output", platform::utf8FromPath(revision), "--scope", std::string(scope)};
    if (!previousManifest.empty()) {
        arguments.push_back("--previous");
        arguments.push_back(platform::utf8FromPath(previousManifest));
    }
    runBridge(host, arguments, revision / quelmar::kErrorFileName);
    return revision / quelmar::kManifestName;
}

} // namespace ac23
