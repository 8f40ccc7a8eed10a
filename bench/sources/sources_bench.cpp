// Reading speed of the point readers: one cloud of ten million points written as an XYZ text
// file, a binary PLY file and a binary PCD file (double coordinates), each read through
// readPointSource. The files are generated into a temporary directory and removed afterwards.
#include "sources/sources.h"
#include "test_support.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

// Every file holds this many points, and readFile refuses a run whose progress count differs from
// it.
constexpr std::uint64_t kPoints = 10'000'000;

// Scanner-like coordinates in millimetre steps: the text form "%.3f" reads back to the same double.
struct Cloud {
    // The fixed seed makes every run write the same cloud, so timings from different runs read the
    // same values.
    std::mt19937_64 random{7};
    // Whole millimetres from -500 km to +500 km: dividing by 1000 gives exactly three decimals,
    // e.g. 1234567 becomes 1234.567, which "%.3f"-style output prints back digit for digit.
    std::uniform_int_distribution<std::int64_t> millimetres{-500'000'000, 500'000'000};
    double next() { return static_cast<double>(millimetres(random)) / 1000.0; }
};

// Only the characters up to result.ptr are appended, with no terminator; 32 bytes is ample for the
// widest value, "-500000.000".
void appendFixed(std::string& out, double value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 3);
    out.append(text, result.ptr);
}

// The headers go first; after them the PLY and PCD files receive byte-for-byte the same doubles,
// and the XYZ file the same values as text, so the three readers parse one identical cloud.
void writeInputs(const fs::path& dir) {
    std::ofstream xyz(dir / "cloud.xyz", std::ios::binary);
    std::ofstream ply(dir / "cloud.ply", std::ios::binary);
    std::ofstream pcd(dir / "cloud.pcd", std::ios::binary);
    ply << "ply\nformat binary_little_endian 1.0\nelement vertex " << kPoints
        << "\nproperty double x\nproperty double y\nproperty double z\nend_header\n";
    pcd << "VERSION 0.7\nFIELDS x y z\nSIZE 8 8 8\nTYPE F F F\nCOUNT 1 1 1\nWIDTH " << kPoints
        << "\nHEIGHT 1\nPOINTS " << kPoints << "\nDATA binary\n";
    Cloud cloud;
    std::string text;
    std::string binary;
    for (std::uint64_t i = 0; i < kPoints; ++i) {
        for (int axis = 0; axis < 3; ++axis) {
            const double value = cloud.next();
            appendFixed(text, value);
            text.push_back(axis < 2 ? ' ' : '\n');
            binary.append(reinterpret_cast<const char*>(&value), sizeof value);
        }
        // The buffers are flushed once the binary one reaches 1 MiB (24 bytes per point, about
        // 43,700 points) and again at the last point, so no tail is lost and memory stays bounded.
        if (binary.size() >= (1 << 20) || i + 1 == kPoints) {
            xyz.write(text.data(), static_cast<std::streamsize>(text.size()));
            ply.write(binary.data(), static_cast<std::streamsize>(binary.size()));
            pcd.write(binary.data(), static_cast<std::streamsize>(binary.size()));
            text.clear();
            binary.clear();
        }
    }
}

// The sum feeds DoNotOptimize so the callback's work cannot be dropped; the point count comes from
// the reader's own progress rather than from counting in the callback.
void readFile(benchmark::State& state, const fs::path& source) {
    double sum = 0;
    std::uint64_t points = 0;
    for (auto _ : state) {
        quelmar::Progress progress;
        quelmar::readPointSource(source, [&](const quelmar::Point& p) { sum += p.x + p.y + p.z; }, progress);
        points = progress.done.load();
    }
    benchmark::DoNotOptimize(sum);
    if (points != kPoints)
        state.SkipWithError("wrong point count");
    // The byte rate is measured against the size on disk, so the text file's rate is not
    // comparable point for point with the binary ones.
    const auto bytes = static_cast<std::int64_t>(fs::file_size(source));
    state.SetItemsProcessed(static_cast<std::int64_t>(points) * state.iterations());
    state.SetBytesProcessed(bytes * state.iterations());
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // The directory lives until main returns, so the files outlast every registered benchmark.
    const testing_support::TempDir dir;
    std::fprintf(stderr, "writing %llu points to %s\n", static_cast<unsigned long long>(kPoints),
                 dir.path().c_str());
    writeInputs(dir.path());
    // Registered at run time because the file paths exist only once the temporary directory does;
    // three fixed iterations keep the 10-million-point reads bounded.
    for (const char* name : {"cloud.xyz", "cloud.ply", "cloud.pcd"})
        benchmark::RegisterBenchmark(name, readFile, dir / name)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3)
            ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
