// Inputs for the whole-process figures of importing point files, and the reader alone that the
// import is measured against.
//
//   import_bench las POINTS FILE   a LAS 1.2 file (point format 2: coordinates in millimetres,
//                                  intensity, RGB) of a scanned site
//   import_bench ply POINTS FILE   the same points as a binary PLY (float coordinates, RGB bytes)
//   import_bench read FILE         reads the file through the point readers, as an import does,
//                                  into a sink that only counts, and prints the count
//   import_bench thin FILE SPACING [REPEATS]
//                                  reads the file's points into memory, then thins them to cubes
//                                  of SPACING in batches as an import does, REPEATS times (3
//                                  unless given), and prints the kept count and the fastest
//                                  thinning's time: the thinning's share of an import, without
//                                  the reading and the writing
//
// The site is 100 x 100 m of gently sloping terrain with a 12 x 9 m house of 6 m walls on it,
// sampled at random with a few millimetres of noise: about 2,000 points per square metre at 20
// million points, so that thinning at a few centimetres keeps a fraction of them.
#include "sources/sources.h"
#include "thinning/thinning.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct SitePoint {
    double x;
    double y;
    double z;
    std::array<std::uint8_t, 3> rgb;
    std::uint16_t intensity;
};

class Site {
public:
    SitePoint next() {
        // One point in five lies on a wall of the house, the rest on the ground.
        return pick_(random_) < 0.2 ? wall() : ground();
    }

private:
    static double terrain(double x, double y) { return 0.02 * x + 0.01 * y + 0.3 * std::sin(x / 17) * std::cos(y / 23); }

    SitePoint ground() {
        const double x = along_(random_) * 100;
        const double y = along_(random_) * 100;
        const double z = terrain(x, y) + noise_(random_);
        return {x, y, z, {70, static_cast<std::uint8_t>(120 + 40 * std::sin(x)), 50}, 9000};
    }

    SitePoint wall() {
        // The house's outline, 42 m around, from (40, 40).
        double s = along_(random_) * 42;
        double x = 40;
        double y = 40;
        if (s < 12) {
            x += s;
        } else if (s < 21) {
            x += 12;
            y += s - 12;
        } else if (s < 33) {
            x += 33 - s;
            y += 9;
        } else {
            y += 42 - s;
        }
        x += noise_(random_);
        y += noise_(random_);
        const double z = terrain(40, 40) + along_(random_) * 6;
        return {x, y, z, {178, 96, 74}, 30000};
    }

    std::mt19937_64 random_{2026};
    std::uniform_real_distribution<double> pick_{0, 1};
    std::uniform_real_distribution<double> along_{0, 1};
    std::normal_distribution<double> noise_{0, 0.003};
};

template <class T> void put(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

std::int32_t millimetres(double metres) { return static_cast<std::int32_t>(std::lround(metres * 1000)); }

std::string lasHeader(std::uint64_t points) {
    std::string header;
    header += "LASF";
    put<std::uint16_t>(header, 0); // file source
    put<std::uint16_t>(header, 0); // global encoding
    header.append(16, '\0');       // project GUID
    put<std::uint8_t>(header, 1);
    put<std::uint8_t>(header, 2);
    header.append(32, '\0'); // system
    std::string software = "import_bench";
    software.resize(32, '\0');
    header += software;
    put<std::uint16_t>(header, 1);
    put<std::uint16_t>(header, 2026);
    put<std::uint16_t>(header, 227);
    put<std::uint32_t>(header, 227);
    put<std::uint32_t>(header, 0); // variable length records
    put<std::uint8_t>(header, 2);
    put<std::uint16_t>(header, 26);
    put<std::uint32_t>(header, static_cast<std::uint32_t>(points));
    put<std::uint32_t>(header, static_cast<std::uint32_t>(points));
    for (int i = 0; i < 4; ++i)
        put<std::uint32_t>(header, 0);
    for (int i = 0; i < 3; ++i)
        put<double>(header, 0.001);
    for (int i = 0; i < 3; ++i)
        put<double>(header, 0);
    for (const double bound : {101.0, -1.0, 101.0, -1.0, 10.0, -2.0}) // max x, min x, max y, ...
        put<double>(header, bound);
    return header;
}

// Writes the header, then the site's points, each appended to the file's text by the record
// writer, through a buffer of about a megabyte.
template <typename Record>
void writeSite(const std::string& path, std::string_view header, std::uint64_t points, Record record) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << header;
    Site site;
    std::string block;
    for (std::uint64_t i = 0; i < points; ++i) {
        record(block, site.next());
        if (block.size() >= (1 << 20)) {
            out << block;
            block.clear();
        }
    }
    out << block;
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

void writeLas(std::uint64_t points, const std::string& path) {
    writeSite(path, lasHeader(points), points, [](std::string& block, const SitePoint& p) {
        put(block, millimetres(p.x));
        put(block, millimetres(p.y));
        put(block, millimetres(p.z));
        put(block, p.intensity);
        put<std::uint8_t>(block, 0x09); // first of one return
        put<std::uint8_t>(block, 2);    // ground
        put<std::int8_t>(block, 0);
        put<std::uint8_t>(block, 0);
        put<std::uint16_t>(block, 1);
        for (const std::uint8_t c : p.rgb)
            put<std::uint16_t>(block, static_cast<std::uint16_t>(c * 257));
    });
}

void writePly(std::uint64_t points, const std::string& path) {
    const std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(points) +
                               "\nproperty float x\nproperty float y\nproperty float z\n"
                               "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";
    writeSite(path, header, points, [](std::string& block, const SitePoint& p) {
        put(block, static_cast<float>(p.x));
        put(block, static_cast<float>(p.y));
        put(block, static_cast<float>(p.z));
        block.append(reinterpret_cast<const char*>(p.rgb.data()), 3);
    });
}

void readAlone(const std::string& path) {
    std::uint64_t count = 0;
    quelmar::Progress progress;
    quelmar::readPointSource(path, [&count](const quelmar::Point&) { ++count; }, progress);
    std::cout << count << " points\n";
}

// The batch size of the import's thinning, so that the figure is the import's own.
constexpr std::size_t kThinBatchPoints = 4096;

void thinAlone(const std::string& path, double spacing, int repeats) {
    std::vector<quelmar::Point> points;
    quelmar::Progress progress;
    quelmar::readPointSource(path, [&points](const quelmar::Point& p) { points.push_back(p); }, progress);
    double best = INFINITY;
    std::uint64_t kept = 0;
    for (int run = 0; run < repeats; ++run) {
        const auto start = std::chrono::steady_clock::now();
        quelmar::Thinner thinner(spacing);
        for (std::size_t at = 0; at < points.size(); at += kThinBatchPoints)
            thinner.addAll(std::span(points).subspan(at, std::min(kThinBatchPoints, points.size() - at)));
        kept = thinner.keptCount();
        const quelmar::KeptPoints result = thinner.take();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::cout << kept << " kept of " << points.size() << " points, thinning " << best << " s\n";
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    try {
        if (args.size() == 3 && (args[0] == "las" || args[0] == "ply")) {
            const std::uint64_t points = std::stoull(std::string(args[1]));
            (args[0] == "las" ? writeLas : writePly)(points, std::string(args[2]));
            return 0;
        }
        if ((args.size() == 3 || args.size() == 4) && args[0] == "thin") {
            thinAlone(std::string(args[1]), std::stod(std::string(args[2])),
                      args.size() == 4 ? std::stoi(std::string(args[3])) : 3);
            return 0;
        }
        if (args.size() == 2 && args[0] == "read") {
            readAlone(std::string(args[1]));
            return 0;
        }
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << '\n';
        return 1;
    }
    std::cerr << "usage: import_bench las|ply POINTS FILE | read FILE | thin FILE SPACING [REPEATS]\n";
    return 2;
}
