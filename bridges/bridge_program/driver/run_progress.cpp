/*
 * Tracks points converted across a series of layers and their passes. It publishes a
 * ProgressReport to a progress file in the run's directory, and can also show a one-line status on
 * standard error. Callers go through startLayer, then startPass for each pass, then finishLayer.
 * reportIfDue limits how often the file is written to reportInterval, and it shows the terminal
 * line only once terminalDelay has passed since construction. Destruction ends any shown line and
 * removes the progress files, including when the run fails.
 */
#include "driver/detail/run_progress.h"

#include "package/package.h"
#include "platform/system.h"

#include <iostream>
#include <sstream>
#include <string>
#include <utility>

namespace quelmar {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// terminal stays null unless standard error is a terminal, and reportIfDue checks it, so the
// status line is never written into a redirected stream.
ProgressWatch ProgressWatch::ofThisProcess() {
    ProgressWatch watch;
    if (platform::standardErrorIsTerminal())
        watch.terminal = &std::cerr;
    return watch;
}

RunProgress::RunProgress(const fs::path& directory, std::uint64_t layers, std::uint64_t total,
                         const ProgressWatch& watch)
    : directory_(directory), layers_(layers), total_(total), watch_(watch), started_(Clock::now()),
      lastReport_(started_) {}

RunProgress::~RunProgress() {
    endTerminalLine();
    removeProgressFiles(directory_);
}

void RunProgress::startLayer(std::uint64_t layer, std::uint64_t layerTotal) {
    layer_ = layer;
    layerTotal_ = layerTotal;
    layerDone_ = 0;
    pass_ = 1;
    firstPassPending_ = true;
    writeFile();
}

void RunProgress::startPass() {
    // The first call after startLayer only clears the flag, since startLayer already counted pass
    // 1; later calls give passes 2, 3 and so on.
    if (std::exchange(firstPassPending_, false))
        return;
    ++pass_;
    layerDone_ = 0;
    writeFile();
}

void RunProgress::finishLayer(std::uint64_t points) {
    // A layer whose total is unknown (0) adds the caller's points instead; for example,
    // layerTotal_ 0 with points 500 adds 500.
    doneBefore_ += layerTotal_ != 0 ? layerTotal_ : points;
    layerDone_ = 0;
}

void RunProgress::reportIfDue() {
    sinceCheck_ = 0;
    const Clock::time_point now = Clock::now();
    if (now - lastReport_ < watch_.reportInterval)
        return;
    lastReport_ = now;
    writeFile();
    if (watch_.terminal && now - started_ >= watch_.terminalDelay)
        showTerminalLine();
}

ProgressReport RunProgress::report() const {
    return {layer_, layers_, layerDone_, layerTotal_, doneBefore_ + layerDone_, total_, pass_};
}

void RunProgress::writeFile() {
    writeProgressFile(directory_, report()); // progress is for watchers; a run never fails for it
}

void RunProgress::showTerminalLine() {
    std::ostringstream line;
    line << "\rLayer " << layer_ << '/' << layers_ << ": ";
    if (layerTotal_ != 0)
        line << std::min<std::uint64_t>(100, layerDone_ * 100 / layerTotal_) << "% ";
    line << '(' << layerDone_ << " points)";
    if (pass_ > 1)
        line << ", pass " << pass_;
    // The line is redrawn after '\r', and these spaces cover the tail of a longer earlier line.
    line << "   ";
    *watch_.terminal << line.str() << std::flush;
    lineShown_ = true;
}

void RunProgress::endTerminalLine() {
    if (lineShown_)
        *watch_.terminal << '\n' << std::flush;
    lineShown_ = false;
}

} // namespace quelmar
