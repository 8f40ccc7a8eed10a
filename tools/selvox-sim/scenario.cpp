/*
 * Answers each tool call from a JSON scenario document: calls are counted per tool, an entry in
 * "faults" may replace the reply or shape its delivery, and otherwise the call goes to the
 * get-state, export or job handler. State is the document's "state" with "changes" merged in by
 * the number of get-state calls so far. Export jobs step through scripted statuses one look at a
 * time, and when a job first reports complete, exportLayerE57 is tried and its outcome left in the
 * note for the request log.
 */
#include "scenario.h"

#include "e57_export.h"
#include "platform/text.h"

#include <algorithm>
#include <stdexcept>

namespace selvox_sim {

using nlohmann::json;

namespace {

json okReply(json value) { return {{"ok", true}, {"value", std::move(value)}}; }

json errorReply(const std::string& code, const std::string& message, json details = json::object()) {
    // Error replies carry the message at the top and nest the code beside the caller's details, as
    // {"details":{"code":...,"details":...}}.
    return {{"ok", false}, {"error", message}, {"details", {{"code", code}, {"details", std::move(details)}}}};
}

// Jobs are keyed by the layer id as text: the string itself, or the JSON of any other id.
std::string layerKey(const json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

// "call" pins one call number and wins over "from_call", a lower bound; an entry with neither
// matches every call. {"tool":"selvox_job","from_call":3} matches the third selvox_job call and
// every later one.
bool appliesTo(const json& entry, const std::string& tool, int call) {
    if (entry.contains("tool") && entry["tool"] != tool)
        return false;
    if (entry.contains("call"))
        return entry["call"] == call;
    return !entry.contains("from_call") || entry["from_call"].get<int>() <= call;
}

} // namespace

Scenario::Scenario(json document) : document_(std::move(document)) {
    if (!document_.is_object() || !document_.value("state", json()).is_object())
        throw std::runtime_error("The scenario needs a \"state\" object");
}

Answer Scenario::answer(const std::string& tool, const json& arguments) {
    // Counts start at 1 per tool and rise before any fault is looked up, so faulted calls and
    // unknown tools are counted too.
    const int call = ++calls_[tool];
    Answer answer;
    if (const json* fault = faultFor(tool, call)) {
        // A "reply" fault replaces the answer outright: no handler runs, so no state, busy counter
        // or job step changes.
        if (fault->value("kind", "") == "reply") {
            answer.reply = fault->at("reply");
            return answer;
        }
        answer.delivery = *fault;
    }
    try {
        if (tool == "selvox_get_state")
            answer.reply = getState(arguments);
        else if (tool == "selvox_export")
            answer.reply = startExport(arguments, answer.note);
        else if (tool == "selvox_job")
            answer.reply = lookAtJob(arguments, answer.note);
        else
            answer.reply = errorReply("UNKNOWN_TOOL", "Unknown tool: " + tool);
    } catch (const json::exception& error) {
        // Missing or mistyped arguments make at() or get() throw a json exception, which becomes
        // an error reply instead of ending the connection.
        answer.reply = errorReply("INVALID_ARGUMENTS", error.what());
    }
    return answer;
}

// The state as of the latest "selvox_get_state" call: the scenario's state with every change
// that has begun by then merged into it.
json Scenario::state() const {
    json current = document_["state"];
    const auto counted = calls_.find("selvox_get_state");
    const int call = counted == calls_.end() ? 0 : counted->second;
    // Changes merge in document order, so a later one overrides an earlier one; one with from_call
    // 2 applies from the second selvox_get_state call on. startExport reads this state too, so
    // which layers exist depends on that count.
    for (const json& change : document_.value("changes", json::array()))
        if (change.at("from_call").get<int>() <= call)
            current.merge_patch(change.at("set"));
    return current;
}

json Scenario::getState(const json& arguments) {
    json current = state();
    const int call = calls_["selvox_get_state"];
    const json phases = document_.value("busy_phases", json::object());
    // With first_calls 2, calls 1 and 2 report busy; after an export, the next after_export calls
    // do too, each one spending one.
    if (call <= phases.value("first_calls", 0) || busyAfterExport_ > 0)
        current["busy"] = true;
    if (busyAfterExport_ > 0)
        --busyAfterExport_;
    if (!arguments.is_object() || !arguments.contains("sections"))
        return okReply(current);

    // "layers" selects the layers and the selection, "workspace" everything else; "busy" is
    // always there.
    bool layers = false, workspace = false;
    for (const json& section : arguments["sections"]) {
        layers = layers || section == "layers";
        workspace = workspace || section == "workspace";
    }
    json selected = json::object();
    for (auto& [name, value] : current.items()) {
        const bool layerMember = name == "layers" || name == "selected_layer_id";
        if (name == "busy" || (layerMember ? layers : workspace))
            selected[name] = value;
    }
    return okReply(selected);
}

json Scenario::startExport(const json& arguments, std::string& note) {
    const json& layerId = arguments.at("layer_id");
    const std::string path = arguments.at("path").get<std::string>();
    const json layers = state().value("layers", json::array());
    if (std::none_of(layers.begin(), layers.end(), [&](const json& layer) { return layer.value("id", json()) == layerId; }))
        return errorReply("LAYER_NOT_FOUND", "Layer not found", {{"layer_id", layerId}});

    // Ids run job-1, job-2 and so on; jobs are never removed, so ids never repeat.
    const std::string id = "job-" + std::to_string(jobs_.size() + 1);
    // Steps are the scenario's "jobs" entry for this layer; a missing or empty list becomes a
    // single "complete".
    const json steps = document_.value("jobs", json::object()).value(layerKey(layerId), json::array({"complete"}));
    jobs_[id] = Job{layerId, path, steps.empty() ? json::array({"complete"}) : steps};
    jobs_[id].displayColors = arguments.value("display_colors", false);
    busyAfterExport_ = document_.value("busy_phases", json::object()).value("after_export", 0);
    return okReply(jobValue(id, note));
}

json Scenario::lookAtJob(const json& arguments, std::string& note) {
    const json& jobId = arguments.at("job_id");
    const auto job = jobId.is_string() ? jobs_.find(jobId.get<std::string>()) : jobs_.end();
    if (job == jobs_.end())
        return errorReply("JOB_NOT_FOUND", "Unknown job", {{"job_id", jobId}});
    // The step advances before reporting and stops at the last one: with steps
    // ["running","running","complete"], the export reports running and successive looks report
    // running, complete, complete.
    if (job->second.step + 1 < job->second.steps.size())
        ++job->second.step;
    return okReply(jobValue(job->first, note));
}

// The job object at its current step: a step is a status text, or an object merged over the job
// (to add an "error", say). The first time a job reports "complete" its layer is exported; the
// scripted status stands either way, and the note says what was written or why nothing was.
json Scenario::jobValue(const std::string& id, std::string& note) {
    Job& job = jobs_.at(id);
    const json& step = job.steps.at(job.step);
    json value = {{"job_id", id}, {"layer_id", job.layerId}, {"path", job.path}};
    if (step.is_object())
        value.update(step);
    else
        value["status"] = step;
    if (value.value("status", json()) == "complete" && !job.exported) {
        // The flag is set before the attempt, so a failing export is not retried on later looks.
        job.exported = true;
        try {
            const std::uint64_t points = exportLayerE57(document_, state(), job.layerId, job.displayColors, platform::pathFromUtf8(job.path));
            note = "wrote " + std::to_string(points) + " points to " + job.path;
        } catch (const std::exception& error) {
            note = "E57 export failed: " + std::string(error.what()) + "; " + job.path + " is not a complete export";
        }
    }
    return value;
}

const json* Scenario::faultFor(const std::string& tool, int call) const {
    const auto faults = document_.find("faults");
    if (faults == document_.end())
        return nullptr;
    // The first matching entry in "faults" wins; later entries that also match are ignored.
    for (const json& fault : *faults)
        if (appliesTo(fault, tool, call))
            return &fault;
    return nullptr;
}

} // namespace selvox_sim
