// Whole-process benchmark of the bridge's native transfer, measured side by side with plain zstd
// decompression of the same chunk files in this process, on one core, in the same run. It writes
// one project with a large, a small and a 1,000-point layer (each with one recorded transform),
// serves it with selvox-sim, and runs the real bridge program:
//   - streamed transfers of the large and the small layer with neutral colours, and with colour
//     mode 6 and gamma 2.2, each against zstd decompression of that layer's chunk files;
//   - the fixed cost of a streamed transfer beyond starting the process;
//   - the bridge's peak memory;
//   - cached re-transfers of the 1,000-point and the large layer.
// Every figure is the best of REPEATS runs, and those of a few milliseconds the best of at least
// kShortRepeats, which a shared machine needs to show one unhurried run; the load average is
// printed before and after. Beside the wall times it prints processor times, and the ratio they
// give for two idle cores.
//
//   transfer_bench [REPEATS] [LARGE_POINTS] [SMALL_POINTS]   (defaults 3, 20,000,000, 2,000,000)
//   transfer_bench hold [LARGE_POINTS] [SMALL_POINTS]
// The second form measures nothing: it prepares the same project and cache, prints the bridge's
// command lines for a cached and a streamed transfer, and holds them until a line is read, for
// looking at one run of the bridge under strace, perf or callgrind.
#include "load_average.h"
#include "quelmar_writer.h"
#include "selvox_sim.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace writer = quelmar::writer;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Run {
    double seconds = 1e300;
    long peakKiB = 0;
    double cpuSeconds = 0; // user and system time of the bridge, all its threads
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

// Runs the bridge with its output discarded; returns wall time and the child's peak memory.
Run bridge(const std::vector<std::string>& arguments) {
    platform::ChildOptions options;
    options.standardOutput = "/dev/null";
    const auto start = Clock::now();
    platform::SystemResult<platform::ChildProcess> child = platform::ChildProcess::start(BRIDGE_PROGRAM, arguments, options);
    if (child.error != 0)
        throw std::runtime_error("cannot start the bridge");
    if (child.value.wait() != 0)
        throw std::runtime_error("the bridge failed");
    const platform::ChildUsage used = child.value.usage().value_or(platform::ChildUsage{});
    return {std::chrono::duration<double>(Clock::now() - start).count(), static_cast<long>(used.peakMemoryKiB),
            used.processorSeconds};
}

std::vector<fs::path> chunkFiles(const fs::path& cloudDirectory) {
    sqlite3* raw = nullptr;
    sqlite3_open_v2((cloudDirectory / "index.sqlite").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    sqlite3_stmt* rawStatement = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT file FROM chunks WHERE sample = 0", -1, &rawStatement, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot list chunks");
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(rawStatement, sqlite3_finalize);
    std::vector<fs::path> files;
    while (sqlite3_step(statement.get()) == SQLITE_ROW)
        files.push_back(cloudDirectory / reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0)));
    return files;
}

double cpuSecondsOfThisProcess() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Timing {
    double wall = 1e300;
    double cpu = 1e300;
};

// Reads every chunk file and decompresses its frame: the floor for any reader of the project.
Timing plainDecompression(const std::vector<fs::path>& files) {
    const std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
    std::vector<char> compressed;
    std::vector<char> decoded(65536 * 40);
    const auto start = Clock::now();
    const double cpuStart = cpuSecondsOfThisProcess();
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        char header[16];
        in.read(header, sizeof header);
        std::uint64_t length = 0;
        std::memcpy(&length, header + 8, 8);
        compressed.resize(length);
        in.read(compressed.data(), static_cast<std::streamsize>(length));
        if (ZSTD_isError(ZSTD_decompressDCtx(context.get(), decoded.data(), decoded.size(), compressed.data(), length)))
            throw std::runtime_error("zstd failed on " + file.string());
    }
    return {std::chrono::duration<double>(Clock::now() - start).count(), cpuSecondsOfThisProcess() - cpuStart};
}

json layerOf(const writer::WrittenCloud& cloud) {
    const auto& b = cloud.bounds;
    return {{"id", cloud.id}, {"name", cloud.name}, {"count", cloud.count},
            {"bounds", {{"min", {b[0], b[1], b[2]}}, {"max", {b[3], b[4], b[5]}}}}, {"visible", true}};
}

json exportKey(int color, double gamma) {
    return {{"schema", 1},     {"color", color},  {"brightness", 1.0},        {"contrast", 1.0},
            {"gamma", gamma},  {"invert", false}, {"uniform", {1, 1, 1, 1}}, {"bounds", nullptr}};
}

using bench_support::loadAverage;

// One Selvox window serving the project with one export key; transfers of its layers.
class Window {
public:
    Window(const fs::path& work, const std::string& name, const json& state) : work_(work / name) {
        fs::create_directories(work_);
        std::ofstream(work_ / "scenario.json") << json{{"state", state}}.dump();
        project_ = state["project"];
        selvox_ = std::make_unique<selvox_sim::Process>(
            selvox_sim::Options{SELVOX_SIM, work_ / "sessions", work_ / "scenario.json", {}, {}});
    }

    // A transfer of one layer into a new revision directory under `parent`; a parent that has
    // seen the layer before supplies it from its transfer cache.
    Run transfer(const std::string& parent, const json& layerId) {
        const fs::path revision = work_ / parent / std::to_string(++revisions_);
        fs::create_directories(revision.parent_path());
        const json previous = {{"format", "selvox-archicad-bridge"}, {"version", 1}, {"project", project_},
                               {"layers", {{{"id", layerId}}}}};
        std::ofstream(work_ / "previous.json") << previous.dump();
        const Run run = bridge({"--output", revision.string(), "--session-dir", (work_ / "sessions").string(),
                                "--previous", (work_ / "previous.json").string()});
        lastRevision_ = revision;
        return run;
    }

    const fs::path& lastRevision() const { return lastRevision_; }
    void forget(const std::string& parent) { fs::remove_all(work_ / parent); }

private:
    fs::path work_;
    json project_;
    std::unique_ptr<selvox_sim::Process> selvox_;
    int revisions_ = 0;
    fs::path lastRevision_;
};

struct Streamed {
    Run transfer; // best of the repeats
    Timing zstd;
    double ratio() const { return zstd.wall / transfer.seconds; }
    // What the ratio would be with two idle cores: zstd's single-core time against half the
    // bridge's processor time. On a loaded machine this is the figure the code is responsible for.
    double twoCoreRatio() const { return zstd.cpu / (transfer.cpuSeconds / 2); }
};

// Fresh streamed transfers of a layer, each followed by zstd over the same chunk files.
Streamed streamed(Window& window, const writer::WrittenCloud& cloud, int repeats) {
    const std::vector<fs::path> files = chunkFiles(cloud.directory);
    Streamed best;
    for (int i = 0; i < repeats; ++i) {
        std::string parent = cloud.id.substr(0, 6);
        parent += "-stream-";
        parent += std::to_string(i);
        const Run run = window.transfer(parent, cloud.id);
        window.forget(parent);
        if (run.seconds < best.transfer.seconds)
            best.transfer.cpuSeconds = run.cpuSeconds;
        best.transfer.seconds = std::min(best.transfer.seconds, run.seconds);
        best.transfer.peakKiB = std::max(best.transfer.peakKiB, run.peakKiB);
        const Timing zstd = plainDecompression(files);
        best.zstd = {std::min(best.zstd.wall, zstd.wall), std::min(best.zstd.cpu, zstd.cpu)};
    }
    return best;
}

// Runs of a few milliseconds: a best of three on a loaded machine is mostly its load.
constexpr int kShortRepeats = 15;

double bestOf(int repeats, const std::function<double()>& run) {
    double best = 1e300;
    for (int i = 0; i < repeats; ++i)
        best = std::min(best, run());
    return best;
}

// Prints the command lines of a cached and a streamed transfer of each layer and waits for a line.
void hold(Window& window, const fs::path& work, const std::vector<writer::WrittenCloud>& clouds) {
    std::printf("export SELVOX_PIPE_DIR=%s LOCALAPPDATA=%s\n", work.c_str(), work.c_str());
    for (const writer::WrittenCloud& cloud : clouds) {
        window.transfer("cached", cloud.id);
        const fs::path previous = work / ("previous-" + cloud.id + ".json");
        fs::copy_file(work / "viridis" / "previous.json", previous);
        std::printf("%s, %llu points: %s --session-dir %s --previous %s --output OUTPUT\n", cloud.name.c_str(),
                    static_cast<unsigned long long>(cloud.count), BRIDGE_PROGRAM, (work / "viridis" / "sessions").c_str(),
                    previous.c_str());
    }
    // The cache lives beside the revision directories: a new directory in a new parent streams.
    std::printf("OUTPUT: %s/viridis/cached/NEW for a cached transfer, %s/viridis/NEW/NEW for a streamed one\n",
                work.c_str(), work.c_str());
    std::printf("press Enter to end\n");
    std::fflush(stdout);
    std::getchar();
}

} // namespace

int main(int argc, char** argv) try {
    const bool holding = argc > 1 && std::string(argv[1]) == "hold";
    const int repeats = argc > 1 && !holding ? std::stoi(argv[1]) : 3;
    const std::uint64_t large = argc > 2 ? std::stoull(argv[2]) : 20'000'000;
    const std::uint64_t small = argc > 3 ? std::stoull(argv[3]) : 2'000'000;
    char pattern[] = "/tmp/transfer-bench-XXXXXX";
    const fs::path work = ::mkdtemp(pattern);
    ::setenv("SELVOX_PIPE_DIR", work.c_str(), 1);
    ::setenv("LOCALAPPDATA", work.c_str(), 1);

    writer::ProjectSpec plan{work / "Bench.qmp", {}};
    const std::uint64_t counts[] = {large, small, 1000};
    for (std::size_t n = 0; n < 3; ++n) {
        writer::CloudSpec cloud;
        cloud.id = writer::cloudId(n + 1);
        cloud.name = "Layer " + std::to_string(n + 1);
        writer::Generator generator;
        generator.count = counts[n];
        generator.max = {200, 150, 30};
        cloud.generator = generator;
        cloud.pointOps = std::vector<writer::OperationRow>{writer::rotationAboutZ(0.3, {1000, 2000, 0})};
        plan.clouds.push_back(cloud);
    }
    const writer::WrittenProject project = writer::writeProject(plan);
    const writer::WrittenCloud& largeCloud = project.clouds[0];
    const writer::WrittenCloud& smallCloud = project.clouds[1];
    const writer::WrittenCloud& tinyCloud = project.clouds[2];
    json state = {{"busy", false},
                  {"project", project.projectFile.string()},
                  {"layers", {layerOf(largeCloud), layerOf(smallCloud), layerOf(tinyCloud)}},
                  {"selected_layer_id", largeCloud.id},
                  {"source_unit", "m"},
                  {"meta", {{"revision", 1}}}};
    if (holding) {
        state["bridge_export_key"] = exportKey(6, 2.2);
        Window viridis(work, "viridis", state);
        hold(viridis, work, project.clouds);
        fs::remove_all(work);
        return 0;
    }
    const std::string loadBefore = loadAverage();

    // Starting the process and printing the usage: what every run pays before any work.
    const int shortRepeats = std::max(repeats, kShortRepeats);
    const double processStart = bestOf(shortRepeats, [] { return bridge({"--help"}).seconds; });

    state["bridge_export_key"] = exportKey(0, 1.0);
    Window neutral(work, "neutral", state);
    const Streamed neutralLarge = streamed(neutral, largeCloud, repeats);
    const Streamed neutralSmall = streamed(neutral, smallCloud, repeats);

    state["bridge_export_key"] = exportKey(6, 2.2);
    Window viridis(work, "viridis", state);
    const Streamed viridisLarge = streamed(viridis, largeCloud, repeats);
    const Streamed viridisSmall = streamed(viridis, smallCloud, repeats);
    int tinyRuns = 0;
    const double tinyStreamed =
        bestOf(shortRepeats, [&] { return viridis.transfer(std::to_string(++tinyRuns) + "-tiny", tinyCloud.id).seconds; });

    // Cached re-transfers: the first transfer in a parent streams, the next ones are reused.
    viridis.transfer("cached", tinyCloud.id);
    const double cachedTiny = bestOf(shortRepeats, [&] { return viridis.transfer("cached", tinyCloud.id).seconds; });
    viridis.transfer("cached", largeCloud.id);
    const double cachedLarge = bestOf(shortRepeats, [&] { return viridis.transfer("cached", largeCloud.id).seconds; });
    const auto gspcBytes = fs::file_size(viridis.lastRevision() / "cloud-1.gspc");
    const std::string loadAfter = loadAverage();

    // The fixed cost of a streamed transfer, two ways: the part of the small transfer that the
    // large one's rate does not explain, and a 1,000-point transfer; both less the process start.
    const auto intercept = [&](const Streamed& smallRun, const Streamed& largeRun) {
        const double perPoint = (largeRun.transfer.seconds - smallRun.transfer.seconds) /
                                static_cast<double>(largeCloud.count - smallCloud.count);
        return smallRun.transfer.seconds - perPoint * static_cast<double>(smallCloud.count) - processStart;
    };
    const double mega = 1e6;
    std::printf("transfer_bench: best of %d runs (%d for the runs of milliseconds); layers of %g M and %g M points with one transform; "
                "load average before %s, after %s\n",
                repeats, shortRepeats, static_cast<double>(large) / mega, static_cast<double>(small) / mega, loadBefore.c_str(),
                loadAfter.c_str());
    std::printf("%-56s %10s %10s %7s | %10s %10s %8s\n", "run (wall: best of the repeats)", "transfer", "zstd",
                "ratio", "cpu bridge", "cpu zstd", "2 cores");
    const auto row = [&](const char* what, std::uint64_t points, const Streamed& s) {
        char label[128];
        std::snprintf(label, sizeof label, "%s, %g M points", what, static_cast<double>(points) / mega);
        std::printf("%-56s %8.3f s %8.3f s %6.2fx | %8.3f s %8.3f s %7.2fx\n", label, s.transfer.seconds, s.zstd.wall,
                    s.ratio(), s.transfer.cpuSeconds, s.zstd.cpu, s.twoCoreRatio());
    };
    row("streamed transfer, neutral colours", large, neutralLarge);
    row("streamed transfer, mode 6 + gamma 2.2 + transform", large, viridisLarge);
    row("streamed transfer, neutral colours", small, neutralSmall);
    row("streamed transfer, mode 6 + gamma 2.2 + transform", small, viridisSmall);
    std::printf("process start (--help): %.3f s\n", processStart);
    std::printf("fixed cost beyond process start, from the %g M and %g M transfers: neutral %.3f s, "
                "mode 6 %.3f s\n",
                static_cast<double>(small) / mega, static_cast<double>(large) / mega,
                intercept(neutralSmall, neutralLarge), intercept(viridisSmall, viridisLarge));
    std::printf("fixed cost beyond process start, 1000-point streamed transfer (mode 6): %.4f s\n",
                tinyStreamed - processStart);
    std::printf("peak memory: %g M points %ld MiB (neutral) %ld MiB (mode 6); %g M points %ld MiB (neutral) "
                "%ld MiB (mode 6)\n",
                static_cast<double>(small) / mega, neutralSmall.transfer.peakKiB / 1024,
                viridisSmall.transfer.peakKiB / 1024, static_cast<double>(large) / mega,
                neutralLarge.transfer.peakKiB / 1024, viridisLarge.transfer.peakKiB / 1024);
    std::printf("cached re-transfer: 1000 points %.4f s, %g M points %.4f s (%.1f MB of GSPC v2)\n", cachedTiny,
                static_cast<double>(large) / mega, cachedLarge, static_cast<double>(gspcBytes) / 1e6);
    std::printf("goals (wall ratios against zstd on one core): 20 M points neutral >= 1.5x, mode 6 >= 1.35x; "
                "2 M points >= 1.0x both; fixed cost of the 1000-point transfer <= 0.008 s; peak memory <= 100 MiB "
                "and flat; cached re-transfer <= 0.008 s and flat\n");
    fs::remove_all(work);
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "transfer_bench: %s\n", error.what());
    return 1;
}
