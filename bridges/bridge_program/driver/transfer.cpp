/*
 * Transfers chosen Selvox layers into a package directory, talking to a running Selvox window over
 * its MCP session. runTransfer picks the window, and TransferRun::run reads the state, picks
 * layers and units, and then takes one of two paths. The native path reads the project storage
 * directly and writes each cloud as a .gspc file, reusing cached conversions by fingerprint. The
 * E57 path asks Selvox to export each layer and polls until the job is done and Selvox is idle
 * again. checkUnchanged then compares a fresh state with the first one, and only if they match is
 * the manifest written and its path printed.
 */
#include "driver/detail/driver.h"
#include "driver/detail/run_progress.h"

#include "applink/applink.h"
#include "input_limits/input_limits.h"
#include "platform/text.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace quelmar {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The Selvox window to use: the one named by --pid, or the only one running.
std::uint32_t chooseWindow(const BridgeOptions& options) {
    const json sessions = mcp::discoverSessions(options.sessionDirectory);
    // A nonzero --pid is used as given; it is not checked against the discovered sessions.
    if (options.pid != 0)
        return options.pid;
    if (sessions.empty())
        throw std::runtime_error("Open Selvox and enable its local MCP connection first");
    if (sessions.size() > 1)
        throw std::runtime_error("More than one Selvox window: specify --pid or leave only the intended window open");
    return sessions.front().at("pid").get<std::uint32_t>();
}

// A state without "busy" counts as busy, so it neither lets a transfer start nor ends a wait.
bool isBusy(const json& state) { return state.value("busy", true); }

json layersOfPreviousManifest(const json& state, const fs::path& previousManifest) {
    const json manifest = readJsonFile(previousManifest);
    checkPreviousManifest(manifest, state.at("project"));
    json selection = json::array();
    const json& layers = state.at("layers");
    // The selection follows the previous manifest's layer order, and every recorded id must still
    // be among the current layers.
    for (const json& previous : manifest.at("layers")) {
        const json& id = previous.at("id");
        const auto found = std::find_if(layers.begin(), layers.end(),
                                        [&id](const json& layer) { return layer.at("id") == id; });
        if (found == layers.end())
            throw std::runtime_error("An original source layer no longer exists; insert the new selection explicitly");
        selection.push_back(*found);
    }
    return selection;
}

json chooseLayers(const json& state, const BridgeOptions& options) {
    json selection = json::array();
    if (!options.previousManifest.empty()) {
        selection = layersOfPreviousManifest(state, options.previousManifest);
    } else if (options.scope == "selected") {
        // Only layers whose id equals the selected id are kept, so a null selection yields nothing
        // and fails below.
        const json& selected = state.at("selected_layer_id");
        // Nothing selected is null, never the id of a layer.
        for (const json& layer : state.at("layers"))
            if (!selected.is_null() && layer.at("id") == selected)
                selection.push_back(layer);
    } else {
        // Any other scope takes the visible layers; a layer without "visible" counts as hidden.
        for (const json& layer : state.at("layers"))
            if (layer.value("visible", false))
                selection.push_back(layer);
    }
    // Every way of choosing ends here, so even a previous manifest that listed no layers fails.
    if (selection.empty())
        throw std::runtime_error("Select a cloud layer in Selvox, or choose visible layers");
    return selection;
}

// Native transfer when Selvox offers an export key of schema 1 and E57 was not asked for.
bool chooseNative(const std::string& transferFormat, const json& exportKey) {
    // A missing schema reads as 0. Example: format "gspc" with a schema-1 key is native; "e57" is
    // never native; "gspc" with no key throws below; any other format without a schema-1 key falls
    // back to E57.
    const bool native = transferFormat != "e57" && !exportKey.is_null() && exportKey.value("schema", json(0)) == 1;
    if (transferFormat == "gspc" && !native)
        throw std::runtime_error("Native transfer requires Selvox 1.7.7 or newer");
    return native;
}

// The file name is relative to the package directory; the other members come from the layer as
// Selvox reported it.
json manifestEntry(const json& layer, const std::string& file) {
    return {{"bounds", layer.at("bounds")}, {"count", layer.at("count")}, {"file", file},
            {"id", layer.at("id")},         {"name", layer.at("name")}};
}

void printProgress(std::ostream& out, const char* verb, std::size_t n, std::size_t m) {
    out << verb << ' ' << n << '/' << m << '\n' << std::flush;
}

class TransferRun {
public:
    TransferRun(const BridgeOptions& options, const TransferSettings& settings, std::uint32_t pid)
        : options_(options), settings_(settings), client_(options.sessionDirectory, pid, settings.timeouts) {}

    void run() {
        // This first state is kept in state_ as the reference that checkUnchanged compares
        // against, so it must also carry "meta".
        state_ = client_.callTool("selvox_get_state", {{"sections", json::array({"layers", "workspace"})}});
        if (isBusy(state_) || state_.at("project").is_null())
            throw std::runtime_error("Selvox is busy or has no project open");
        const json layers = chooseLayers(state_, options_);
        const std::string unit = state_.at("source_unit").get<std::string>();
        // Unknown text parses to nullopt and "unknown" or "source" to Unspecified; metresPerUnit
        // throws for both.
        metresPerUnit_ = metresPerUnit(parseSourceUnit(unit));
        manifest_ = {{"format", "selvox-archicad-bridge"}, {"version", 1},       {"project", state_["project"]},
                     {"source_unit", unit},                 {"metres_per_unit", metresPerUnit_},
                     {"display_colors", true},              {"pid", client_.sessionPid()},       {"layers", json::array()}};
        exportKey_ = state_.contains("bridge_export_key") ? state_["bridge_export_key"] : json(nullptr);
        const bool native = chooseNative(options_.transferFormat, exportKey_);
        // A point budget is only honoured by the native path, so asking for one with E57 fails
        // before anything is written.
        if (!native && options_.maxPoints)
            throw std::runtime_error(std::string(kMaxPointsNeedNative));
        manifest_["transfer_format"] = native ? "gspc-v2" : "e57";
        // As in a package made from files: a refresh repeats what is recorded here. A manifest
        // without it was made without a budget.
        manifest_["options"] = {{"max_points", options_.maxPoints ? json(*options_.maxPoints) : json(nullptr)}};
        if (native)
            transferNative(layers);
        else
            transferE57(layers);
        // This runs before the manifest is written, so a changed project leaves cloud files behind
        // but no manifest.
        checkUnchanged();
        *settings_.out << platform::utf8FromPath(writeManifest(options_.outputDirectory, manifest_)) << '\n' << std::flush;
    }

private:
    void transferNative(const json& layers) {
#if !SELVOX_STORAGE
        // Built without SQLite and zstd: the project on disk cannot be read here.
        (void)layers;
        throw std::runtime_error("Native transfer is not available in this build");
#else
        Project project = openProject(platform::pathFromUtf8(state_["project"].get<std::string>()));
        const std::vector<Cloud> clouds = listClouds(project);
        std::uint64_t total = 0;
        // Layers whose count cannot be read add 0, so the overall total can fall short of the
        // points actually streamed.
        for (const json& layer : layers)
            total += readCount(layer.at("count")).value_or(0);
        // The progress object lives until this function returns or throws, and its destructor
        // removes the progress files in either case.
        RunProgress progress(options_.outputDirectory, layers.size(), total);
        NativeCloudOptions cloudOptions;
        cloudOptions.maxPoints = options_.maxPoints;
        // Both callbacks hold progress by reference, which stays valid because nativeCloud only
        // runs within this scope.
        cloudOptions.onPass = [&progress] { progress.startPass(); };
        cloudOptions.onPoints = [&progress](std::uint64_t points) { progress.addPoints(points); };
        for (std::size_t i = 0; i < layers.size(); ++i) {
            const json& layer = layers[i];
            const std::string id = layer.at("id").get<std::string>();
            const auto cloud = std::find_if(clouds.begin(), clouds.end(), [&id](const Cloud& c) { return c.id == id; });
            // The count from the first state must still match the cloud on disk; a missing id or a
            // different count means the project moved on.
            if (cloud == clouds.end() || readCount(layer.at("count")) != cloud->count)
                throw std::runtime_error("Source layer changed during transfer");
            // The edit state goes into the fingerprint, as do the budget and the scale. Changing
            // any of them therefore misses the cache instead of reusing colours made under other
            // conditions.
            const json editState = cloudEditState(project, *cloud);
            const Fingerprint fingerprint =
                computeFingerprint(state_["project"], layer, exportKey_, metresPerUnit_, editState, options_.maxPoints);
            // Files are numbered from 1 in selection order; the third chosen layer becomes
            // cloud-3.gspc.
            const std::string file = "cloud-" + std::to_string(i + 1) + ".gspc";
            const fs::path output = options_.outputDirectory / platform::pathFromUtf8(file);
            progress.startLayer(i + 1, cloud->count);
            // A hit links or copies the cached cloud to output and returns its record. A miss,
            // including an entry that vanished before it could be linked, converts afresh.
            std::optional<json> record = lookupCachedCloud(options_.outputDirectory, fingerprint, output);
            const bool reused = record.has_value();
            if (!reused) {
                if (settings_.beforeCloudWritten)
                    settings_.beforeCloudWritten();
                record = nativeCloud(project, *cloud, exportKey_, metresPerUnit_, output, cloudOptions);
                (*record)["fingerprint"] = fingerprint.source;
                // The edits and chunk rows are read apart from the points; an edit that landed in
                // between would file these colours under the wrong state, for a later undo to reuse.
                if (cloudEditState(project, *cloud) == editState)
                    storeCachedCloud(options_.outputDirectory, fingerprint.digest, output, *record);
            }
            // The layer total was cloud->count, so this adds that count unless it was 0, in which
            // case it adds the same value as passed points.
            progress.finishLayer(cloud->count);
            json entry = manifestEntry(layer, file);
            entry["anchor_m"] = record->at("anchor_m");
            // With a budget the written cloud can hold fewer points than the layer, so the counts
            // and spacing come from the conversion record.
            if (options_.maxPoints) {
                for (const char* member : {"count", "source_count", "spacing_m"})
                    entry[member] = record->at(member);
            }
            manifest_["layers"].push_back(std::move(entry));
            // Closes the status line on standard error before the per-layer line, so the two do
            // not share one terminal line.
            progress.endTerminalLine();
            printProgress(*settings_.out, reused ? "Reused" : "Streamed", i + 1, layers.size());
        }
#endif
    }

    void transferE57(const json& layers) {
        for (std::size_t i = 0; i < layers.size(); ++i) {
            const json& layer = layers[i];
            const std::string file = "cloud-" + std::to_string(i + 1) + ".e57";
            json job = client_.callTool("selvox_export", {{"display_colors", true},
                                                          {"layer_id", layer.at("id")},
                                                          {"path", platform::utf8FromPath(options_.outputDirectory / platform::pathFromUtf8(file))}});
            // Each layer gets its own deadline, and the job wait and the ready wait both spend it.
            const Clock::time_point deadline = Clock::now() + settings_.exportDeadline;
            waitForJob(job, deadline);
            waitUntilReady(deadline);
            manifest_["layers"].push_back(manifestEntry(layer, file));
            printProgress(*settings_.out, "Exported", i + 1, layers.size());
        }
    }

    // The job is taken by value and replaced at each poll. The first check uses the reply from
    // selvox_export itself, so an export that finished at once costs no poll.
    void waitForJob(json job, Clock::time_point deadline) {
        for (;;) {
            const std::string status = job.at("status").get<std::string>();
            if (status == "complete")
                return;
            if (status == "failed" || status == "cancelled")
                throw std::runtime_error(job.contains("error") ? job["error"].get<std::string>()
                                                               : "Selvox export failed or was cancelled");
            // The deadline is checked only after the status, so a job seen complete past the
            // deadline still succeeds.
            if (Clock::now() > deadline)
                throw std::runtime_error("Export timed out; inspect Selvox before retrying");
            std::this_thread::sleep_for(settings_.jobPoll);
            job = client_.callTool("selvox_job", {{"job_id", job.at("job_id")}});
        }
    }

    void waitUntilReady(Clock::time_point deadline) {
        for (;;) {
            // No sections are asked for; only "busy" is read from the reply.
            const json state = client_.callTool("selvox_get_state", {{"sections", json::array()}});
            if (!isBusy(state))
                return;
            if (Clock::now() > deadline)
                throw std::runtime_error("Selvox did not become ready");
            std::this_thread::sleep_for(settings_.readyPoll);
        }
    }

    // Selvox keeps running during the transfer; a package is committed only if nothing that
    // shaped it changed meanwhile.
    void checkUnchanged() {
        const json state = client_.callTool("selvox_get_state", {{"sections", json::array({"workspace"})}});
        const json exportKey = state.contains("bridge_export_key") ? state["bridge_export_key"] : json(nullptr);
        // A project whose revision moved, whose export key changed, or that is busy again fails
        // the whole transfer, even though its clouds are already on disk.
        if (exportKey != exportKey_ || isBusy(state) || state.at("project") != state_["project"] ||
            state.at("meta").at("revision") != state_.at("meta").at("revision"))
            throw std::runtime_error("Selvox project changed during export; repeat with a stable project");
    }

    // options_ and settings_ are references; runTransfer keeps the run within one call, so both
    // outlive it.
    const BridgeOptions& options_;
    const TransferSettings& settings_;
    mcp::Client client_;
    json state_;
    json manifest_;
    json exportKey_;
    // Overwritten in run before either transfer path reads it.
    double metresPerUnit_ = 1;
};

} // namespace

std::optional<SourceUnit> parseSourceUnit(std::string_view text) {
    // Both words map to Unspecified, which metresPerUnit rejects with its own message rather than
    // as unknown text.
    if (text == "unknown" || text == "source")
        return SourceUnit::Unspecified;
    if (text == "m")
        return SourceUnit::Metre;
    if (text == "cm")
        return SourceUnit::Centimetre;
    if (text == "mm")
        return SourceUnit::Millimetre;
    if (text == "ft")
        return SourceUnit::Foot;
    return std::nullopt;
}

// Example: "cm" gives 0.01, so a coordinate of 250 units becomes 2.5 m.
double metresPerUnit(std::optional<SourceUnit> unit) {
    if (!unit)
        throw std::runtime_error("Use source, m, cm, mm or ft for units");
    switch (*unit) {
    case SourceUnit::Metre:
        return 1;
    case SourceUnit::Centimetre:
        return 0.01;
    case SourceUnit::Millimetre:
        return 0.001;
    case SourceUnit::Foot:
        return 0.3048;
    case SourceUnit::Unspecified:
        break;
    }
    throw std::runtime_error("Source units are unspecified");
}

void runTransfer(const BridgeOptions& options, const TransferSettings& settings) {
    // The window is chosen before the client is built, so a missing or ambiguous window fails
    // before any tool call.
    TransferRun(options, settings, chooseWindow(options)).run();
}

} // namespace quelmar
