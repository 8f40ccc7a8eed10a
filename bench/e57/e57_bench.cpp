// Whole-process E57 figures, driven by run.sh:
//
//   e57_bench ply N FILE     writes a binary little-endian PLY of N points (double x, y, z and
//                            8-bit red, green, blue), the normalization benchmark's source
//   e57_bench count FILE     reads FILE through readPointSource into a sink that only counts, and
//                            prints the points, the seconds and the rate
#include "sources/sources.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

int writePly(std::uint64_t count, const char* path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "ply\nformat binary_little_endian 1.0\nelement vertex " << count
        << "\nproperty double x\nproperty double y\nproperty double z\n"
           "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";
    constexpr std::size_t kRecord = 27;
    std::vector<char> block(kRecord * 65536);
    std::uint64_t state = 88172645463325252ull;
    for (std::uint64_t done = 0; done < count;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(65536, count - done));
        for (std::size_t i = 0; i < n; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            const double xyz[3] = {static_cast<double>(state & 0xFFFFF) * 0.001,
                                   static_cast<double>((state >> 20) & 0xFFFFF) * 0.001,
                                   static_cast<double>((state >> 40) & 0xFFFF) * 0.001};
            char* record = block.data() + i * kRecord;
            std::memcpy(record, xyz, 24);
            record[24] = static_cast<char>(state >> 8);
            record[25] = static_cast<char>(state >> 16);
            record[26] = static_cast<char>(state >> 24);
        }
        out.write(block.data(), static_cast<std::streamsize>(n * kRecord));
        done += n;
    }
    return out ? 0 : 1;
}

int count(const char* path) {
    quelmar::Progress progress;
    std::uint64_t points = 0;
    double checksum = 0;
    const auto start = std::chrono::steady_clock::now();
    quelmar::readPointSource(path, [&](const quelmar::Point& p) {
        ++points;
        checksum += p.x;
    }, progress);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%llu points in %.3f s: %.1f M points/s (checksum %g)\n", static_cast<unsigned long long>(points),
                seconds, static_cast<double>(points) / seconds / 1e6, checksum);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "ply") == 0)
        return writePly(std::stoull(argv[2]), argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "count") == 0)
        return count(argv[2]);
    std::fputs("usage: e57_bench ply N FILE | e57_bench count FILE\n", stderr);
    return 2;
}
