// The physical layer: a file of 1024-byte pages, each with the CRC-32C of its 1020 data bytes,
// read by logical offset with every page verified.
#pragma once

#include "e57/e57.h"

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace e57::detail {

// A path's text for messages: UTF-8 on every system (path::string() is the ANSI code page on
// Windows and fails on names outside it).
inline std::string pathText(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

inline std::uint32_t storedChecksum(const std::byte* page) noexcept {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < 4; ++i)
        value = value << 8 | std::to_integer<std::uint32_t>(page[kPageData + i]);
    return value;
}

inline void storeChecksum(std::byte* page) noexcept {
    const std::uint32_t crc = crc32c({page, kPageData});
    for (unsigned i = 0; i < 4; ++i)
        page[kPageData + i] = static_cast<std::byte>(crc >> (24 - 8 * i) & 0xFF);
}

// Creates an empty file at the path in one step, failing with kFileExists when anything is there
// already and with kOpenFailed otherwise.
void createNewFile(const std::filesystem::path& path);

class PageReader {
public:
    explicit PageReader(const std::filesystem::path& path);
    // Reads through a stream the caller opened; the name is for messages.
    PageReader(std::unique_ptr<std::istream> file, std::string fileName);

    const std::string& fileName() const noexcept { return fileName_; }
    std::uint64_t pageCount() const noexcept { return pageCount_; }
    std::uint64_t logicalLength() const noexcept { return pageCount_ * kPageData; }

    // Copies the data bytes at the logical offset; fails when a page is missing or its checksum
    // does not match.
    void read(std::uint64_t logical, std::span<std::byte> out);

private:
    void load(std::uint64_t page);

    std::unique_ptr<std::istream> file_;
    std::string fileName_;
    std::uint64_t pageCount_ = 0;
    std::vector<std::byte> raw_; // whole pages as read
    std::uint64_t verified_ = 0; // a bit per page of the window whose checksum matched
    std::uint64_t windowFirst_ = 0;
    std::uint64_t windowPages_ = 0;
};

} // namespace e57::detail
