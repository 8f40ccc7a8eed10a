// The scripted Selvox project: what each tool answers, call by call.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace selvox_sim {

// What to do with one request.
struct Answer {
    nlohmann::json reply;      // the reply object
    nlohmann::json delivery;   // null, or the fault entry that shapes how the reply travels
    std::string note;          // a remark for the request log
};

class Scenario {
public:
    explicit Scenario(nlohmann::json document);

    Answer answer(const std::string& tool, const nlohmann::json& arguments);

private:
    struct Job {
        nlohmann::json layerId;
        std::string path;
        nlohmann::json steps; // the statuses it reports, one per look; the last one stays
        std::size_t step = 0;
        bool displayColors = false;
        bool exported = false; // the E57 file was written (or tried) when the job completed
    };

    nlohmann::json state() const;
    nlohmann::json getState(const nlohmann::json& arguments);
    nlohmann::json startExport(const nlohmann::json& arguments, std::string& note);
    nlohmann::json lookAtJob(const nlohmann::json& arguments, std::string& note);
    nlohmann::json jobValue(const std::string& id, std::string& note);
    const nlohmann::json* faultFor(const std::string& tool, int call) const;

    nlohmann::json document_;
    std::map<std::string, int> calls_;
    int busyAfterExport_ = 0; // "selvox_get_state" answers still to say busy after an export
    std::map<std::string, Job> jobs_;
};

} // namespace selvox_sim
