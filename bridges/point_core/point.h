// The point record, progress and cancellation types that every reader, the project-storage
// visit, every writer and the add-on exchange. Nothing here depends on any other module.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>

namespace quelmar {

inline constexpr std::uint32_t kDefaultPointColor = 0xFFD6B983; // red 131, green 185, blue 214

// One point, in the source's own units. This is also the 40-byte stored point record of the
// project storage, so the member order and sizes are fixed.
struct Point {
    double x = 0;
    double y = 0;
    double z = 0;
    std::uint32_t color = kDefaultPointColor; // red in the low byte, alpha in the high byte
    std::uint16_t intensity = 0;
    std::uint8_t classification = 0;
    std::uint8_t returnNumber = 0;
    double time = 0;
};
static_assert(sizeof(Point) == 40);
static_assert(offsetof(Point, color) == 24 && offsetof(Point, intensity) == 28 &&
              offsetof(Point, classification) == 30 && offsetof(Point, returnNumber) == 31 &&
              offsetof(Point, time) == 32);

class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "Operation cancelled"; }
};

// Counters another thread may watch, and an optional stop request. Counters change only through
// atomic exchange and add.
struct Progress {
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> total{0};
    std::optional<std::stop_token> stopToken;

    bool stopRequested() const noexcept { return stopToken && stopToken->stop_requested(); }
    void throwIfCancelled() const {
        if (stopRequested())
            throw Cancelled();
    }
    void reset() noexcept {
        total.exchange(0);
        done.exchange(0);
    }
};

// Called once per point, in file order. The reader owns the record; the sink copies what it keeps.
using PointSink = std::function<void(const Point&)>;

// Readers poll for a stop request every this many points, lines or list items.
inline constexpr std::uint64_t kCancelPollInterval = 4096;

} // namespace quelmar
