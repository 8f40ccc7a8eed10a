// Whole-process benchmark of the bridge's native transfer. It writes a project with a large layer
// and a 1,000-point layer, serves it with selvox-sim, and runs the real bridge program:
//   1. a transfer of the large layer (points per second, the bridge's peak memory),
//   2. plain zstd decompression of the same chunk files in this process, for comparison,
//   3. cached re-transfers of the large layer and of the small layer.
//
//   transfer_bench [POINTS]   (default 20,000,000)
#include "quelmar_writer.h"
#include "selvox_sim.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <zstd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace writer = quelmar::writer;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Run {
    double seconds = 0;
    long peakKiB = 0;
};

// Runs the bridge with its output discarded; returns wall time and the child's peak memory.
Run bridge(const std::vector<std::string>& arguments) {
    std::vector<std::string> texts = {BRIDGE_PROGRAM};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start the bridge");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the bridge failed");
    return {std::chrono::duration<double>(Clock::now() - start).count(), usage.ru_maxrss};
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

// Reads every chunk file and decompresses its frame: the floor for any reader of the project.
double plainDecompressionSeconds(const std::vector<fs::path>& files) {
    const std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
    std::vector<char> compressed;
    std::vector<char> decoded(65536 * 40);
    const auto start = Clock::now();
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
    return std::chrono::duration<double>(Clock::now() - start).count();
}

json layerOf(const writer::WrittenCloud& cloud) {
    const auto& b = cloud.bounds;
    return {{"id", cloud.id}, {"name", cloud.name}, {"count", cloud.count},
            {"bounds", {{"min", {b[0], b[1], b[2]}}, {"max", {b[3], b[4], b[5]}}}}, {"visible", true}};
}

} // namespace

int main(int argc, char** argv) try {
    const std::uint64_t points = argc > 1 ? std::stoull(argv[1]) : 20'000'000;
    char pattern[] = "/tmp/transfer-bench-XXXXXX";
    const fs::path work = ::mkdtemp(pattern);
    ::setenv("SELVOX_PIPE_DIR", work.c_str(), 1);
    ::setenv("LOCALAPPDATA", work.c_str(), 1);

    writer::ProjectSpec plan{work / "Bench.qmp", {}};
    for (const auto& [n, count] : {std::pair{1, points}, std::pair{2, std::uint64_t{1000}}}) {
        writer::CloudSpec cloud;
        cloud.id = writer::cloudId(static_cast<std::uint64_t>(n));
        cloud.name = "Layer " + std::to_string(n);
        writer::Generator generator;
        generator.count = count;
        generator.max = {200, 150, 30};
        cloud.generator = generator;
        cloud.pointOps = std::vector<writer::OperationRow>{writer::rotationAboutZ(0.3, {1000, 2000, 0})};
        plan.clouds.push_back(cloud);
    }
    const writer::WrittenProject project = writer::writeProject(plan);
    const json exportKey = {{"schema", 1},  {"color", 6},       {"brightness", 1.0}, {"contrast", 1.0},
                            {"gamma", 2.2}, {"invert", false},  {"uniform", {1, 1, 1, 1}}, {"bounds", nullptr}};
    const json scenario = {{"state",
                            {{"busy", false},
                             {"project", project.projectFile.string()},
                             {"layers", {layerOf(project.clouds[0]), layerOf(project.clouds[1])}},
                             {"selected_layer_id", project.clouds[0].id},
                             {"source_unit", "m"},
                             {"bridge_export_key", exportKey},
                             {"meta", {{"revision", 1}}}}}};
    std::ofstream(work / "scenario.json") << scenario.dump();
    selvox_sim::Process selvox({SELVOX_SIM, work / "sessions", work / "scenario.json", {}, {}});
    const std::string sessions = (work / "sessions").string();
    const auto transfer = [&](const std::string& revision, const json& layerId) {
        json previous = {{"format", "selvox-archicad-bridge"}, {"version", 1}, {"project", scenario["state"]["project"]},
                         {"layers", {{{"id", layerId}}}}};
        std::ofstream(work / "previous.json") << previous.dump();
        return bridge({"--output", (work / revision).string(), "--session-dir", sessions, "--previous",
                       (work / "previous.json").string()});
    };

    const std::uint64_t stored = project.clouds[0].storedPoints;
    const Run streamed = transfer("streamed", project.clouds[0].id);
    const double zstd = plainDecompressionSeconds(chunkFiles(project.clouds[0].directory));
    const Run reusedLarge = transfer("reused-large", project.clouds[0].id);
    transfer("small-first", project.clouds[1].id);
    const Run reusedSmall = transfer("reused-small", project.clouds[1].id);

    std::printf("layer: %llu points (colour mode 6, gamma 2.2, one transform), %.1f MB of GSPC v2\n",
                static_cast<unsigned long long>(points), static_cast<double>(fs::file_size(work / "streamed" / "cloud-1.gspc")) / 1e6);
    std::printf("streamed transfer:        %7.3f s  %6.2f M points/s  peak memory %ld MiB\n", streamed.seconds,
                static_cast<double>(points) / streamed.seconds / 1e6, streamed.peakKiB / 1024);
    std::printf("plain zstd decompression: %7.3f s  %6.2f M points/s  (same chunk files)\n", zstd,
                static_cast<double>(stored) / zstd / 1e6);
    std::printf("cached re-transfer:       %7.3f s  (%llu points)\n", reusedLarge.seconds,
                static_cast<unsigned long long>(points));
    std::printf("cached re-transfer:       %7.3f s  (1000 points)\n", reusedSmall.seconds);
    selvox.stop();
    fs::remove_all(work);
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "transfer_bench: %s\n", error.what());
    return 1;
}
