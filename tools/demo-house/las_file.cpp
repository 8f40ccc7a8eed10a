// The scan delivered as a LAS file. Points are made in blocks, each block's rays cast on every
// core (a point depends only on its layer, seed and index), and written in order, so the file is
// the same on every machine. The header goes last, once the extent is known.
#include "demo_house.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace demo_house {

namespace {

constexpr std::size_t kHeaderSize = 227; // LAS 1.2, no variable-length records
constexpr std::size_t kRecordSize = 26;  // point format 2: format 0 and colour
constexpr double kScale = 0.001;

template <typename T> void put(std::uint8_t* at, T value) { std::memcpy(at, &value, sizeof value); }

void putText(std::uint8_t* at, std::string_view text, std::size_t width) {
    std::memcpy(at, text.data(), std::min(text.size(), width));
}

struct Bounds {
    std::array<double, 3> min{std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                              std::numeric_limits<double>::max()};
    std::array<double, 3> max{std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest(),
                              std::numeric_limits<double>::lowest()};
};

std::array<std::uint8_t, kHeaderSize> header(std::uint64_t count, const Vec3& offset, const Bounds& bounds) {
    std::array<std::uint8_t, kHeaderSize> bytes{};
    std::uint8_t* h = bytes.data();
    putText(h, "LASF", 4);
    h[24] = 1; // version 1.2
    h[25] = 2;
    putText(h + 26, "SIMULATED TLS", 32);
    putText(h + 58, "selvox demo-house", 32);
    put<std::uint16_t>(h + 90, 1);    // day of the year
    put<std::uint16_t>(h + 92, 2019); // the year Archicad 23 came out
    put<std::uint16_t>(h + 94, kHeaderSize);
    put<std::uint32_t>(h + 96, kHeaderSize);
    put<std::uint32_t>(h + 100, 0);
    h[104] = 2;
    put<std::uint16_t>(h + 105, kRecordSize);
    put<std::uint32_t>(h + 107, static_cast<std::uint32_t>(count));
    put<std::uint32_t>(h + 111, static_cast<std::uint32_t>(count)); // every point is a first return
    for (int axis = 0; axis < 3; ++axis) {
        put<double>(h + 131 + 8 * axis, kScale);
        put<double>(h + 155 + 8 * axis, offset[axis]);
        put<double>(h + 179 + 16 * axis, bounds.max[axis]);
        put<double>(h + 187 + 16 * axis, bounds.min[axis]);
    }
    return bytes;
}

struct Planned {
    Layer layer;
    std::uint64_t count;
    std::uint64_t seed;
};

} // namespace

std::uint64_t writeLas(const Scan& scan, const LasDelivery& delivery, const std::filesystem::path& file) {
    const std::uint64_t total = delivery.terrain + delivery.building + delivery.vegetation;
    if (total == 0 || total > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument("A LAS 1.2 delivery holds 1 to 4294967295 points");
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("Cannot create " + file.string());
    out.write(std::string(kHeaderSize, '\0').data(), kHeaderSize);

    // The integers are counted from a whole-kilometre point near the site, so that millimetres
    // fit in 32 bits however far the grid lies from its origin.
    const quelmar::Point first = scan.point(Layer::Terrain, 0, 21);
    const Vec3 offset{std::round((first.x + delivery.grid[0]) / 1000) * 1000,
                      std::round((first.y + delivery.grid[1]) / 1000) * 1000, 0.0};

    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    constexpr std::size_t kBlock = 1 << 16;
    std::vector<quelmar::Point> points(kBlock);
    std::vector<std::uint8_t> records(kBlock * kRecordSize);
    Bounds bounds;
    // Seeds of their own, so that the file is not the project's layers point for point.
    for (const Planned& planned : {Planned{Layer::Terrain, delivery.terrain, 21},
                                   Planned{Layer::Building, delivery.building, 22},
                                   Planned{Layer::Vegetation, delivery.vegetation, 23}}) {
        for (std::uint64_t start = 0; start < planned.count; start += kBlock) {
            const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, planned.count - start));
            std::vector<std::exception_ptr> failures(threads);
            std::vector<std::thread> workers;
            for (unsigned t = 0; t < threads; ++t)
                workers.emplace_back([&, t] {
                    try {
                        for (std::size_t i = t; i < size; i += threads)
                            points[i] = scan.point(planned.layer, start + i, planned.seed);
                    } catch (...) {
                        failures[t] = std::current_exception();
                    }
                });
            for (std::thread& worker : workers)
                worker.join();
            for (const std::exception_ptr& failure : failures)
                if (failure)
                    std::rethrow_exception(failure);
            for (std::size_t i = 0; i < size; ++i) {
                const quelmar::Point& p = points[i];
                const std::array<double, 3> at{p.x + delivery.grid[0], p.y + delivery.grid[1], p.z + delivery.grid[2]};
                std::uint8_t* r = records.data() + i * kRecordSize;
                for (int axis = 0; axis < 3; ++axis) {
                    const auto units = static_cast<std::int32_t>(std::llround((at[axis] - offset[axis]) / kScale));
                    put<std::int32_t>(r + 4 * axis, units);
                    const double stored = offset[axis] + units * kScale;
                    bounds.min[axis] = std::min(bounds.min[axis], stored);
                    bounds.max[axis] = std::max(bounds.max[axis], stored);
                }
                put<std::uint16_t>(r + 12, p.intensity);
                r[14] = 0x09; // return 1 of 1
                r[15] = p.classification;
                r[16] = 0;
                r[17] = 0;
                put<std::uint16_t>(r + 18, 0);
                // LAS colours are 16-bit: each byte widened so that 255 is full scale.
                for (int channel = 0; channel < 3; ++channel)
                    put<std::uint16_t>(r + 20 + 2 * channel,
                                       static_cast<std::uint16_t>((p.color >> (8 * channel) & 0xFF) * 257));
            }
            out.write(reinterpret_cast<const char*>(records.data()), static_cast<std::streamsize>(size * kRecordSize));
        }
    }
    const std::array<std::uint8_t, kHeaderSize> bytes = header(total, offset, bounds);
    out.seekp(0);
    out.write(reinterpret_cast<const char*>(bytes.data()), kHeaderSize);
    if (!out.flush())
        throw std::runtime_error("Cannot write " + file.string());
    return total;
}

} // namespace demo_house
