// A LAS or LAZ file; the reader tells them apart by their header, not by the extension. Each file
// is read twice, with the chunks decoded ahead on a second thread and all on the calling thread:
// both must hand out the same points and end the same way, which is what shows a stale or lost
// chunk of the read-ahead.
#include "fuzz_input.h"
#include "laz_mutator.h"
#include "sources/sources.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

struct Reading {
    std::uint64_t points = 0;
    std::uint64_t digest = 0xcbf29ce484222325u; // FNV-1a over every point record handed out
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    bool completed = false;
    std::string failure;

    bool operator==(const Reading&) const = default;
};

Reading readLas(const std::filesystem::path& file, bool decodeAhead) {
    Reading reading;
    quelmar::Progress progress;
    try {
        quelmar::readLasPoints(
            file,
            [&](const quelmar::Point& point) {
                if (!std::isfinite(point.x) || !std::isfinite(point.y) || !std::isfinite(point.z))
                    std::abort();
                unsigned char bytes[sizeof point];
                std::memcpy(bytes, &point, sizeof point);
                for (unsigned char byte : bytes)
                    reading.digest = (reading.digest ^ byte) * 0x100000001b3u;
                ++reading.points;
            },
            progress, decodeAhead);
        reading.completed = true;
    } catch (const std::exception& e) {
        reading.failure = e.what();
    }
    reading.total = progress.total.load();
    reading.done = progress.done.load();
    return reading;
}

void print(const char* mode, const Reading& r) {
    std::fprintf(stderr, "%s: %llu points (digest %016llx), total %llu, done %llu, %s\n", mode,
                 static_cast<unsigned long long>(r.points), static_cast<unsigned long long>(r.digest),
                 static_cast<unsigned long long>(r.total), static_cast<unsigned long long>(r.done),
                 r.completed ? "completed" : ("failed: " + r.failure).c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path file = fuzzing::writeInput("input.laz", data, size);
    const Reading ahead = readLas(file, true);
    const Reading oneThread = readLas(file, false);
    // A read that completes hands out exactly the points its header counts.
    const bool countKept = !ahead.completed || (ahead.points == ahead.total && ahead.done == ahead.total);
    if (!(ahead == oneThread) || !countKept) {
        print("read ahead", ahead);
        print("one thread", oneThread);
        std::abort();
    }
    return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed) {
    return fuzzing::mutateLaz(data, size, maxSize, seed);
}
