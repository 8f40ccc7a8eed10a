// How far a run has come, for whoever watches it: the package's progress file in the revision
// directory for the add-on, which polls it, and a line on standard error when a person watches a
// terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>

namespace quelmar {

struct ProgressReport;

// Who sees the progress besides the file, and how often: a person at a terminal sees a line that
// is rewritten in place once the run has taken longer than the delay.
struct ProgressWatch {
    std::ostream* terminal = nullptr; // nullptr: no person watches
    std::chrono::milliseconds terminalDelay{1000};
    std::chrono::milliseconds reportInterval{250};

    // Standard error when it is a terminal, with the intervals above.
    static ProgressWatch ofThisProcess();
};

// Keeps the progress file (its members are the package's ProgressReport): the total is the sum of
// the layers' declared counts, 0 when any is unknown, and a finished layer counts as its declared
// count, or as the points it read when it declared none. The file is replaced at each layer's
// start and pass and at most about four times a second, and removed when the reporter goes,
// whether the run succeeded or not.
class RunProgress {
public:
    RunProgress(const std::filesystem::path& directory, std::uint64_t layers, std::uint64_t total,
                const ProgressWatch& watch = ProgressWatch::ofThisProcess());
    ~RunProgress();
    RunProgress(const RunProgress&) = delete;
    RunProgress& operator=(const RunProgress&) = delete;

    // Starts layer `layer` (from 1) with its declared count, 0 when unknown.
    void startLayer(std::uint64_t layer, std::uint64_t layerTotal);
    // Starts another reading pass of the current layer.
    void startPass();
    // Counts points of the current pass; cheap enough to call for every point.
    void addPoints(std::uint64_t points) {
        layerDone_ += points;
        sinceCheck_ += points;
        if (sinceCheck_ >= kCheckInterval)
            reportIfDue();
    }
    // Ends the current layer, which read `points` in its last pass.
    void finishLayer(std::uint64_t points);
    // Ends the terminal line, if one is shown, so that a line on standard output starts clean.
    void endTerminalLine();

private:
    static constexpr std::uint64_t kCheckInterval = 16384;

    void reportIfDue();
    ProgressReport report() const;
    void writeFile();
    void showTerminalLine();

    std::filesystem::path directory_;
    std::uint64_t layers_;
    std::uint64_t total_;
    std::uint64_t layer_ = 0;
    std::uint64_t layerTotal_ = 0;
    std::uint64_t layerDone_ = 0;
    std::uint64_t doneBefore_ = 0;
    std::uint64_t pass_ = 0;
    std::uint64_t sinceCheck_ = 0;
    bool firstPassPending_ = false; // startLayer began the first pass; the first startPass is it
    ProgressWatch watch_;
    bool lineShown_ = false;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point lastReport_;
};

} // namespace quelmar
