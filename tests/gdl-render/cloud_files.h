// Native clouds and bridge packages with points the tests choose.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace render_testing {

struct CloudPoint {
    float x = 0;
    float y = 0;
    float z = 0;
    std::array<std::uint8_t, 3> colour{};
};

// A GSPC v2 file of the records, with the bounds the writer would put in its header.
void writeCloud(const std::filesystem::path& file, const std::vector<CloudPoint>& points);

struct Layer {
    std::array<double, 3> anchor{};
    std::vector<CloudPoint> points;
};

// A native bridge package of the layers; returns its manifest path.
std::filesystem::path writePackage(const std::filesystem::path& folder, const std::vector<Layer>& layers);

} // namespace render_testing
