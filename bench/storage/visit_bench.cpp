// Throughput of the export visit over a written project, next to plain zstd decompression of the
// same chunk files in the same run, and the process's peak memory.
//
//   storage_visit_bench PROJECT_FILE [REPEATS]
#include "storage/storage.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Throws when the index cannot be opened; the rows are ordered by node and then file, so every
// pass reads the chunks in the same order.
std::vector<fs::path> pointChunkFiles(const fs::path& cloudDirectory) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((cloudDirectory / "index.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        throw std::runtime_error("cannot open index");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT file FROM chunks WHERE sample=0 ORDER BY node,file", -1, &stmt, nullptr);
    std::vector<fs::path> files;
    while (sqlite3_step(stmt) == SQLITE_ROW)
        files.push_back(cloudDirectory / reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return files;
}

// Reads each chunk file and decompresses its frame into one reused buffer, then hands the points
// to the same consumer as the visits: the floor for any reader of these files.
std::uint64_t plainDecompression(const std::vector<fs::path>& files, std::uint32_t& checksum) {
    // One decompression context and one output buffer serve every file; a frame that decodes to
    // more than 65536 records of 40 bytes makes zstd fail, which throws.
    ZSTD_DCtx* context = ZSTD_createDCtx();
    std::vector<char> compressed;
    std::vector<char> decoded(65536 * 40);
    std::uint64_t points = 0;
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        char header[16];
        // Each chunk file starts with a 16-byte header whose bytes 8 to 15 hold the compressed
        // length, read in host byte order.
        in.read(header, 16);
        std::uint64_t length = 0;
        std::memcpy(&length, header + 8, 8);
        compressed.resize(length);
        in.read(compressed.data(), static_cast<std::streamsize>(length));
        const std::size_t size = ZSTD_decompressDCtx(context, decoded.data(), decoded.size(), compressed.data(), length);
        if (ZSTD_isError(size))
            throw std::runtime_error("zstd failed");
        // Records are 40 bytes each, e.g. 2,621,440 decoded bytes give 65,536 points; the colour
        // sits at byte 24 of each record.
        points += size / 40;
        for (std::size_t offset = 24; offset < size; offset += 40) {
            std::uint32_t color = 0;
            std::memcpy(&color, decoded.data() + offset, sizeof color);
            // The checksum is unsigned and wraps modulo 2^32; it exists only so the decoded bytes
            // are actually read.
            checksum += color;
        }
    }
    ZSTD_freeDCtx(context);
    return points;
}

// Counts the delivered points from the batch sizes, which best() compares with the cloud's stored
// count.
std::uint64_t visit(const quelmar::Project& project, const quelmar::Cloud& cloud, const quelmar::PointExportAppearance& look,
                    std::uint32_t& checksum) {
    std::uint64_t points = 0;
    quelmar::Progress progress;
    quelmar::visitCloudExportPoints(project, cloud, look, progress, [&](std::span<const quelmar::Point> batch) {
        points += batch.size();
        for (const quelmar::Point& p : batch)
            checksum += p.color; // touch every delivered point, as a writer would
    });
    return points;
}

// User plus system time of the whole process, so any threads the visit starts are included.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Timing {
    double wall = 1e300; // best of the repeats
    double cpu = 1e300;  // process CPU time (user + system) of the same pass kind, best of the repeats
};

// The machine may be shared, so CPU time is reported beside wall time.
Timing best(int repeats, const std::function<std::uint64_t()>& pass, std::uint64_t expected) {
    Timing fastest;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        const double cpuStart = cpuSeconds();
        const std::uint64_t points = pass();
        const std::chrono::duration<double> took = Clock::now() - start;
        const double cpu = cpuSeconds() - cpuStart;
        if (points != expected)
            throw std::runtime_error("pass delivered " + std::to_string(points) + " points, expected " +
                                     std::to_string(expected));
        fastest.wall = std::min(fastest.wall, took.count());
        fastest.cpu = std::min(fastest.cpu, cpu);
    }
    return fastest;
}

// The decoded rate assumes 40 bytes per point and is taken over CPU time, not wall time.
void line(const char* what, std::uint64_t points, const Timing& t) {
    const auto n = static_cast<double>(points);
    std::printf("%-32s wall %7.3f s %6.1f Mpt/s | cpu %7.3f s %6.1f Mpt/s %7.1f MB/s decoded\n", what, t.wall,
                n / t.wall / 1e6, t.cpu, n / t.cpu / 1e6, n * 40 / t.cpu / 1e6);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: storage_visit_bench PROJECT_FILE [REPEATS]\n");
        return 2;
    }
    try {
        // A non-numeric count makes stoi throw, reported by the handler below; with zero repeats
        // the timings stay at 1e300.
        const int repeats = argc > 2 ? std::stoi(argv[2]) : 3;
        quelmar::Project project = quelmar::openProject(argv[1]);
        // Only the project's first cloud is measured; a project with no clouds throws
        // out_of_range.
        const quelmar::Cloud cloud = quelmar::listClouds(project).at(0);
        const std::vector<fs::path> files = pointChunkFiles(quelmar::cloudDirectory(project, cloud.id));
        std::uint32_t checksum = 0;
        // The zstd pass is checked against the points found in the chunk files, the visits against
        // the cloud's recorded count.
        const std::uint64_t stored = plainDecompression(files, checksum); // also warms the page cache
        std::printf("cloud %s: %llu points, %zu chunk files\n", cloud.name.c_str(),
                    static_cast<unsigned long long>(cloud.count), files.size());

        quelmar::PointExportAppearance neutral;
        quelmar::PointExportAppearance viridis;
        // A colour mode with gamma, so the colouring work is timed against the default appearance.
        viridis.colorMode = 6;
        viridis.gamma = 2.2f;
        const Timing zstd = best(repeats, [&] { return plainDecompression(files, checksum); }, stored);
        const Timing plain = best(repeats, [&] { return visit(project, cloud, neutral, checksum); }, cloud.count);
        const Timing colored = best(repeats, [&] { return visit(project, cloud, viridis, checksum); }, cloud.count);
        line("plain zstd (read + decompress)", stored, zstd);
        line("visit, neutral appearance", cloud.count, plain);
        line("visit, colour mode 6, gamma 2.2", cloud.count, colored);

        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        // On Linux ru_maxrss is in kilobytes, hence the division by 1024; printing the checksum
        // keeps every pass's reads observable.
        std::printf("peak resident memory: %.1f MiB (checksum %08x)\n", static_cast<double>(usage.ru_maxrss) / 1024,
                    checksum);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
