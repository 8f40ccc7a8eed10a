// Runs the bridge program beside the add-on as a child process and waits for it while the host's
// process window lets the user cancel.
#include "archicad23/detail/commands.h"

#include "package/package.h"
#include "platform/files.h"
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

    // Shows the bridge's progress when it has moved on. A host without a progress bar (an older
    // table) leaves the call out, and a failure to show it is no failure of the transfer.
    void show(const std::optional<BridgeProgress>& progress) {
        if (!progress || (anyShown_ && *progress == shown_))
            return;
        shown_ = *progress;
        anyShown_ = true;
        const std::u16string text = progressText(*progress);
        host_.call(&SvxHostTable::processWindowProgress, static_cast<int64_t>(progress->done),
                   static_cast<int64_t>(progress->total), text.c_str());
    }

private:
    const Host& host_;
    BridgeProgress shown_;
    bool anyShown_ = false;
};

// The bridge's exit code, or nothing when the user cancelled; ended tells whether a cancelled
// bridge is known to have exited.
std::optional<int> waitForBridge(const Host& host, platform::ChildProcess& child, const fs::path& progressFile,
                                 bool& ended) {
    ProcessWindow window(host);
    for (;;) {
        if (const std::optional<int> exitCode = child.wait(kPoll))
            return *exitCode;
        host.call(&SvxHostTable::runtimeClock, 0.01);
        window.show(readBridgeProgress(progressFile));
        if (window.cancelled()) {
            child.terminate(kCancelledExitCode);
            // A bridge stuck in the kernel may outlast its termination; the user-interface thread
            // waits no longer than this for it and leaves a bridge still there to the system.
            ended = child.wait(kTerminationWait).has_value();
            child.abandon();
            return std::nullopt;
        }
    }
}

// Removes the revision folder of a run that did not succeed, when the run's own bridge made it:
// a partial package of a large scan may hold gigabytes. Only a real folder is removed, never
// what a link there points to.
bool removeUnfinishedRevision(const fs::path& revision) noexcept {
    std::error_code code;
    if (!fs::is_directory(fs::symlink_status(revision, code)))
        return !fs::exists(fs::symlink_status(revision, code));
    fs::remove_all(revision, code);
    return !code;
}

} // namespace

std::optional<BridgeProgress> readBridgeProgress(const fs::path& file) {
    const std::optional<quelmar::ProgressReport> report = quelmar::readProgressFile(file);
    if (!report)
        return std::nullopt; // caught between two writes, or not a progress document
    BridgeProgress progress{report->layer, report->layers, report->done, report->total, report->pass};
    if (progress.total != 0 && progress.done > progress.total)
        progress.done = progress.total;
    return progress;
}

std::u16string progressText(const BridgeProgress& progress) {
    std::string text = "Vrstva " + std::to_string(progress.layer) + " z " + std::to_string(progress.layers);
    if (progress.pass > 1)
        text += ", průchod " + std::to_string(progress.pass);
    return utf8ToWide(text);
}

fs::path bridgeExecutablePath() {
    static const int kAddressInThisModule = 0;
    return parentFolder(platform::moduleFilePath(&kAddressInThisModule)) / kBridgeProgram;
}

fs::path newRevisionPath(const fs::path& base) {
    return platform::pathFromUtf8(platform::utf8FromPath(base) + "-" + platform::newGuid());
}

void runBridge(const Host& host, const std::vector<std::string>& arguments, const fs::path& errorFile,
               const BridgeJob& job) {
    const fs::path program = bridgeExecutablePath();
    std::error_code code;
    if (!fs::exists(program, code))
        throw std::runtime_error("Keep selvox_archicad_bridge.exe and its DLLs next to the SelvoxBridge APX");
    const fs::path revision = parentFolder(errorFile);
    // The folder is the run's own only when nothing was there before it.
    const bool ownsRevision = job.removeRevisionOnFailure && !fs::exists(fs::symlink_status(revision, code));
    platform::SystemResult<platform::ChildProcess> started = platform::ChildProcess::start(program, arguments);
    if (started.error != 0)
        throw std::runtime_error("Cannot start the Selvox bridge helper");
    bool ended = true;
    const std::optional<int> exitCode =
        waitForBridge(host, started.value, revision / quelmar::kProgressFileName, ended);
    if (exitCode == 0)
        return;
    if (!exitCode) {
        std::string message(job.cancelMessage);
        if (ownsRevision && !(ended && removeUnfinishedRevision(revision)))
            message += " Its unfinished package remains in " + platform::utf8FromPath(revision) + ".";
        throw std::runtime_error(message);
    }
    // A bridge that failed before it could word its failure leaves no error file, or an empty one.
    std::string message;
    try {
        message = readBridgeText(errorFile);
    } catch (const std::exception&) {
    }
    if (ownsRevision)
        removeUnfinishedRevision(revision);
    throw std::runtime_error(message.empty() ? "Selvox bridge helper failed" : message);
}

fs::path requestTransfer(const Host& host, const fs::path& base, std::string_view scope,
                         const fs::path& previousManifest, const std::vector<std::string>& options) {
    const fs::path revision = newRevisionPath(base);
    std::vector<std::string> arguments = {"--output", platform::utf8FromPath(revision), "--scope", std::string(scope)};
    if (!previousManifest.empty()) {
        arguments.push_back("--previous");
        arguments.push_back(platform::utf8FromPath(previousManifest));
    }
    arguments.insert(arguments.end(), options.begin(), options.end());
    runBridge(host, arguments, revision / quelmar::kErrorFileName, kTransferJob);
    return revision / quelmar::kManifestName;
}

fs::path requestFileImport(const Host& host, const fs::path& base, const std::vector<fs::path>& files,
                           const std::vector<std::string>& options) {
    const fs::path revision = newRevisionPath(base);
    std::vector<std::string> arguments = {"--import-files", "--output", platform::utf8FromPath(revision)};
    arguments.insert(arguments.end(), options.begin(), options.end());
    // A file named like an option ("--spacing") stays a file after the separator.
    arguments.push_back("--");
    for (const fs::path& file : files)
        arguments.push_back(platform::utf8FromPath(file));
    runBridge(host, arguments, revision / quelmar::kErrorFileName, kFileImportJob);
    return revision / quelmar::kManifestName;
}

} // namespace ac23
