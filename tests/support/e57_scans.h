// E57 files of several scans, written through our E57 library for the tests of point-file readers
// and imports: each scan with its name, pose, colours and intensities as a test plans them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct E57ScanPlan {
    std::string name; // empty: the scan has no name
    std::vector<std::array<double, 3>> xyz;
    std::vector<std::array<std::uint16_t, 3>> rgb; // empty: no colour fields
    std::vector<std::uint16_t> intensity;          // empty: no intensity field
    std::optional<std::array<double, 4>> rotation; // w, x, y, z; nullopt: no pose
    std::array<double, 3> translation{};
    bool declaresColor = false; // colour fields even without colours (a scan without records)
    // cartesianBounds in the scan's own frame: minimum x, y, z, then maximum; nullopt: none.
    std::optional<std::array<double, 6>> bounds = std::nullopt;
};

// The rotation of a pose that only moves its scan.
constexpr std::array<double, 4> kNoRotation = {1, 0, 0, 0};

// Writes the scans in order as the file's data3D; colours are declared 0 to 255, intensity 0 to
// 65535, coordinates as doubles.
void writeE57Scans(const std::filesystem::path& path, const std::vector<E57ScanPlan>& scans);

} // namespace testing_support
