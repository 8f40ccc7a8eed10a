// Reading speed of the LAS/LAZ reader: the two noisy million-point LAZ files of the fixtures
// (pointwise-chunked format 3, layered format 7), read whole through readLasPoints into a sink that
// sums what it sees, on one thread and with the second decoding thread; and an uncompressed LAS of
// ten million points written into a temporary directory. Every run checks its sums against the
// files' summaries, so a fast wrong reader does not pass for a fast one.
//
// After the benchmarks, the LAZ files are read side by side with LASzip's reader (the peer program
// lazbench) in rounds: the peer's best of its three reads, then ours, best of three on one thread
// and on two. Each round gives a ratio; their medians are printed beside the peer's rate, with the
// load average, since the machine may be shared. --peer_rounds=N sets the rounds (0 skips them).
#include "load_average.h"
#include "sources/sources.h"
#include "test_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kBench = fs::path(FIXTURES_DIR) / "las" / "bench";

struct Sums {
    std::uint64_t points = 0;
    double x = 0, y = 0, z = 0;
    std::uint64_t intensity = 0, red = 0, green = 0, blue = 0;
};

Sums readSums(const fs::path& file, bool decodeAhead) {
    Sums s;
    quelmar::Progress progress;
    quelmar::readLasPoints(
        file,
        [&](const quelmar::Point& p) {
            ++s.points;
            s.x += p.x;
            s.y += p.y;
            s.z += p.z;
            s.intensity += p.intensity;
            s.red += p.color & 0xFF;
            s.green += (p.color >> 8) & 0xFF;
            s.blue += (p.color >> 16) & 0xFF;
        },
        progress, decodeAhead);
    return s;
}

std::map<std::string, std::string> summaryOf(const fs::path& file) {
    std::map<std::string, std::string> values;
    std::ifstream in(file.string() + ".summary");
    for (std::string line; std::getline(in, line);) {
        const auto comma = line.find(',');
        if (comma != std::string::npos)
            values[line.substr(0, comma)] = line.substr(comma + 1);
    }
    return values;
}

std::string g17(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

bool matches(const Sums& s, const std::map<std::string, std::string>& want) {
    return want.at("points") == std::to_string(s.points) && want.at("sum_x") == g17(s.x) &&
           want.at("sum_y") == g17(s.y) && want.at("sum_z") == g17(s.z) &&
           want.at("sum_intensity") == std::to_string(s.intensity) && want.at("sum_red") == std::to_string(s.red) &&
           want.at("sum_green") == std::to_string(s.green) && want.at("sum_blue") == std::to_string(s.blue);
}

void readLaz(benchmark::State& state, const char* name, bool decodeAhead) {
    const fs::path file = kBench / name;
    if (!fs::exists(file)) {
        state.SkipWithError("bench fixtures not found");
        return;
    }
    const auto want = summaryOf(file);
    for (auto _ : state) {
        const Sums sums = readSums(file, decodeAhead);
        if (!matches(sums, want)) {
            state.SkipWithError("the sums differ from the summary");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1'000'000);
}

void Format3OneThread(benchmark::State& state) { readLaz(state, "noisy_fmt3_1m.laz", false); }
void Format3TwoThreads(benchmark::State& state) { readLaz(state, "noisy_fmt3_1m.laz", true); }
void Format7OneThread(benchmark::State& state) { readLaz(state, "noisy_fmt7_1m.laz", false); }
void Format7TwoThreads(benchmark::State& state) { readLaz(state, "noisy_fmt7_1m.laz", true); }

constexpr std::uint64_t kLasPoints = 10'000'000;

template <typename T>
void put(std::string& out, std::size_t at, T value) {
    std::memcpy(out.data() + at, &value, sizeof value);
}

// LAS 1.2, point format 1, a regular grid with times; 280 MB.
void writeLas(const fs::path& file) {
    std::string header(227, '\0');
    std::memcpy(header.data(), "LASF", 4);
    header[24] = 1;
    header[25] = 2;
    put<std::uint16_t>(header, 94, 227);
    put<std::uint32_t>(header, 96, 227);
    header[104] = 1;
    put<std::uint16_t>(header, 105, 28);
    put<std::uint32_t>(header, 107, static_cast<std::uint32_t>(kLasPoints));
    for (int axis = 0; axis < 3; ++axis)
        put<double>(header, 131 + 8 * axis, 0.001);
    std::ofstream out(file, std::ios::binary);
    out << header;
    std::string block(28 * 100'000, '\0');
    for (std::uint64_t i = 0; i < kLasPoints;) {
        for (std::size_t k = 0; k < 100'000; ++k, ++i) {
            const std::size_t at = 28 * k;
            put<std::int32_t>(block, at, static_cast<std::int32_t>(i % 4000));
            put<std::int32_t>(block, at + 4, static_cast<std::int32_t>(i / 4000));
            put<std::int32_t>(block, at + 8, static_cast<std::int32_t>(i % 977));
            put<std::uint16_t>(block, at + 12, static_cast<std::uint16_t>(i));
            block[at + 14] = 1;
            block[at + 15] = 2;
            put<double>(block, at + 20, static_cast<double>(i) * 1e-5);
        }
        out << block;
    }
}

void UncompressedLas(benchmark::State& state) {
    testing_support::TempDir dir;
    const fs::path file = dir / "grid.las";
    writeLas(file);
    for (auto _ : state) {
        const Sums sums = readSums(file, true);
        if (sums.points != kLasPoints) {
            state.SkipWithError("wrong point count");
            return;
        }
        benchmark::DoNotOptimize(sums.x);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLasPoints));
}

BENCHMARK(Format3OneThread)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(Format3TwoThreads)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(Format7OneThread)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(Format7TwoThreads)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(UncompressedLas)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

#ifndef _WIN32

const fs::path kPeer = fs::path(PEERS_DIR) / "lazbench";

// The best of the peer's three reads in seconds, as it prints it; negative when it cannot be run.
double peerSeconds(const fs::path& file) {
    const std::string command = "LD_LIBRARY_PATH='" + kPeer.parent_path().string() + "' '" + kPeer.string() +
                                "' '" + file.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::string out;
    char text[512];
    while (std::fgets(text, sizeof text, pipe) != nullptr)
        out += text;
    if (pclose(pipe) != 0)
        return -1;
    const auto at = out.find("best ");
    return at == std::string::npos ? -1 : std::strtod(out.c_str() + at + 5, nullptr);
}

// Our best of three reads in wall seconds; negative when the sums differ from the summary.
double ourSeconds(const fs::path& file, bool decodeAhead, const std::map<std::string, std::string>& want) {
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const Sums sums = readSums(file, decodeAhead);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!matches(sums, want))
            return -1;
    }
    return best;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

using bench_support::loadAverage;

void compareWithPeer(int rounds) {
    if (rounds <= 0)
        return;
    if (!fs::exists(kPeer) || !fs::exists(kBench)) {
        std::printf("\nNo side-by-side comparison: %s or the bench fixtures are missing.\n", kPeer.string().c_str());
        return;
    }
    std::printf("\nSide by side with LASzip (lazbench), best of three reads each, medians of %d rounds; "
                "load average %s before\n",
                rounds, loadAverage().c_str());
    std::printf("%-20s %14s %14s %8s %16s %8s\n", "file", "peer Mpts/s", "1 thread", "ratio", "2 threads wall",
                "ratio");
    for (const char* name : {"noisy_fmt3_1m.laz", "noisy_fmt7_1m.laz"}) {
        const fs::path file = kBench / name;
        const auto want = summaryOf(file);
        std::vector<double> peer, one, two, oneRatio, twoRatio;
        for (int round = 0; round < rounds; ++round) {
            peer.push_back(peerSeconds(file));
            one.push_back(ourSeconds(file, false, want));
            two.push_back(ourSeconds(file, true, want));
            if (peer.back() <= 0 || one.back() <= 0 || two.back() <= 0) {
                std::printf("%-20s the peer failed or our sums differ from the summary\n", name);
                return;
            }
            oneRatio.push_back(peer.back() / one.back());
            twoRatio.push_back(peer.back() / two.back());
        }
        const double points = 1e-6 * std::stod(want.at("points")); // millions
        std::printf("%-20s %14.2f %14.2f %7.2fx %16.2f %7.2fx\n", name, points / median(peer), points / median(one),
                    median(oneRatio), points / median(two), median(twoRatio));
    }
    std::printf("load average %s after\n", loadAverage().c_str());
}

#endif

// Takes --peer_rounds=N out of the arguments before the benchmark library sees them.
int peerRounds(int& argc, char** argv) {
    int rounds = 5;
    int kept = 0;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--peer_rounds=", 14) == 0)
            rounds = std::atoi(argv[i] + 14);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return rounds;
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = peerRounds(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
#ifndef _WIN32
    compareWithPeer(rounds);
#else
    (void)rounds;
#endif
    return 0;
}
