// Reading a source into memory for the tests: the points the sink saw, the counters and the
// message of the failure, if any.
#pragma once

#include "sources/sources.h"
#include "test_support.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <stop_token>
#include <string>
#include <vector>

namespace sources_testing {

struct Reading {
    std::vector<quelmar::Point> points;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::string error; // empty when the read succeeded
};

inline Reading readSource(const std::filesystem::path& source) {
    Reading reading;
    quelmar::Progress progress;
    try {
        quelmar::readPointSource(source, [&](const quelmar::Point& p) { reading.points.push_back(p); }, progress);
    } catch (const std::exception& e) {
        reading.error = e.what();
    }
    reading.total = progress.total.load();
    reading.done = progress.done.load();
    return reading;
}

// Writes the content under the name into the directory and reads it.
inline Reading readContent(const testing_support::TempDir& dir, const std::string& name, const std::string& content) {
    testing_support::writeFile(dir / name, content);
    return readSource(dir / name);
}

// Reads the source with a sink that asks for a stop at every point it sees. The read must end
// with Cancelled; returns how many points the sink saw and the counters at that moment.
struct StoppedReading {
    std::size_t seen = 0;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
};

inline StoppedReading readUntilStopped(const std::filesystem::path& source) {
    quelmar::Progress progress;
    std::stop_source stop;
    progress.stopToken = stop.get_token();
    StoppedReading reading;
    const auto sink = [&](const quelmar::Point&) {
        ++reading.seen;
        stop.request_stop();
    };
    try {
        quelmar::readPointSource(source, sink, progress);
        ADD_FAILURE() << "the read was not stopped";
    } catch (const quelmar::Cancelled&) {
    }
    reading.total = progress.total.load();
    reading.done = progress.done.load();
    return reading;
}

inline std::uint32_t rgba(std::uint32_t red, std::uint32_t green, std::uint32_t blue, std::uint32_t alpha = 255) {
    return red | green << 8 | blue << 16 | alpha << 24;
}

// Packed colour words stored in float fields, blue in the low byte and alpha in the high one, and
// the colour each stands for. With alpha 255 (as PCL writes it) or 127 and red of 128 or more the
// word is a NaN or an infinity as a float, and some are signalling NaNs.
struct PackedFloatColour {
    std::uint32_t word;
    std::uint32_t rgb;  // the colour read from an "rgb" field
    std::uint32_t rgba; // the colour read from an "rgba" field
};
inline constexpr PackedFloatColour kPackedFloatColours[] = {
    {0xFF904020u, 0xFF204090u, 0xFF204090u}, // signalling NaN
    {0x7F812345u, 0xFF452381u, 0x7F452381u}, // signalling NaN
    {0xFFC0FF00u, 0xFF00FFC0u, 0xFF00FFC0u}, // quiet NaN
    {0x7F800000u, 0xFF000080u, 0x7F000080u}, // infinity
    {0x00102030u, 0xFF302010u, 0x00302010u},
};

// Little-endian bytes of a value, for building binary bodies.
template <typename T>
std::string bytesOf(T value) {
    std::string bytes(sizeof(T), '\0');
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

} // namespace sources_testing
