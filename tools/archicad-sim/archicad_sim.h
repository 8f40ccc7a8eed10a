// archicad-sim: a simulated Archicad 23 host for the Selvox Bridge add-on. It loads the add-on
// module, drives its lifecycle in the host's order and serves the host-services table over an
// in-memory project, so that every command of the add-on runs without Archicad.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>

namespace archicad_sim {

class Simulator {
public:
    // The project as a state document (every member optional); see README.md.
    explicit Simulator(const nlohmann::json& state);
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;
    ~Simulator();

    // Loads the module and runs its lifecycle up to the initialization; throws with the reason
    // when the module cannot be loaded or refuses to start.
    void load(const std::filesystem::path& addon);
    // One script step: {"menu": N}, {"dialog": PATH or null}, {"select": [...]}, {"move": {...}},
    // {"set_parameter": {...}}, {"set_story": N}, {"cancel_process_after_ms": N},
    // {"cancel_process_when_exists": PATH}, {"fail": {...}}, {"render": {"folder": PATH, "story": N}}.
    void runStep(const nlohmann::json& step);
    // Lets the module release its data and unloads it.
    void unload();

    // The project as a state document, every member written.
    nlohmann::json state() const;

    struct Project;

private:
    std::unique_ptr<Project> project_;
};

} // namespace archicad_sim
