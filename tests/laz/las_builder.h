// Hand-made LAS files for the tests: a header of any version, VLRs, and point records of any
// format with chosen field values.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace las_testing {

// Copies the value's bytes in host order to offset at without growing out, so the caller must
// first size the string to cover at plus sizeof value.
template <typename T>
void put(std::string& out, std::size_t at, T value) {
    std::memcpy(out.data() + at, &value, sizeof value);
}

// Indexed by point format, so format must be 0 to 10.
inline constexpr std::uint16_t kRecordSizes[] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};

struct RawPoint {
    std::int32_t x = 0, y = 0, z = 0;
    std::uint16_t intensity = 0;
    std::uint8_t returnNumber = 0;   // 3 bits for formats 0-5, 4 bits for 6-10
    std::uint8_t classByte = 0;      // the whole classification byte
    double gpsTime = 0;
    std::uint16_t red = 0, green = 0, blue = 0;
};

// A length of 0 takes the format's own record size; a longer one leaves the extra trailing bytes
// zero.
inline std::string pointRecord(std::uint8_t format, const RawPoint& p, std::uint16_t length = 0) {
    std::string r(length != 0 ? length : kRecordSizes[format], '\0');
    put(r, 0, p.x);
    put(r, 4, p.y);
    put(r, 8, p.z);
    put(r, 12, p.intensity);
    const bool extended = format >= 6;
    if (extended) {
        // Return number in the low four bits, the number of returns set to 15 in the high four;
        // returnNumber above 15 would spill into that count.
        r[14] = static_cast<char>(p.returnNumber | 15 << 4);
        // In formats 6 to 10, byte 15 holds flags, so the classification sits at 16 and the GPS
        // time at 22.
        r[16] = static_cast<char>(p.classByte);
        put(r, 22, p.gpsTime);
    } else {
        // Three bits of return number, then the number of returns set to 7 in bits 3 to 5.
        r[14] = static_cast<char>(p.returnNumber | 7 << 3);
        r[15] = static_cast<char>(p.classByte);
        // Formats 0 and 2 carry no GPS time.
        if (format != 0 && format != 2)
            put(r, 20, p.gpsTime);
    }
    // Offset of red, with green and blue following two and four bytes on; -1 marks formats without
    // colour.
    const int rgb = extended ? (format == 7 || format == 8 || format == 10 ? 30 : -1)
                             : (format == 2 ? 20 : (format == 3 || format == 5 ? 28 : -1));
    if (rgb >= 0) {
        put(r, static_cast<std::size_t>(rgb), p.red);
        put(r, static_cast<std::size_t>(rgb) + 2, p.green);
        put(r, static_cast<std::size_t>(rgb) + 4, p.blue);
    }
    return r;
}

struct LasContent {
    std::uint8_t minor = 2;
    std::uint8_t format = 0;
    std::uint8_t formatBits = 0; // the compression bits above the format
    std::uint16_t recordLength = 0; // 0: the format's own size
    std::uint32_t legacyCount = 0;
    std::uint64_t extendedCount = 0;
    std::array<double, 3> scale{0.01, 0.01, 0.01};
    std::array<double, 3> offset{0, 0, 0};
    std::array<double, 6> box{}; // the declared box: minimum x, y, z, then maximum x, y, z
    std::vector<std::string> vlrs; // whole VLRs, header included
    // Any value other than the default is written as given, so a header can declare a VLR count
    // that differs from the VLRs present.
    std::uint32_t declaredVlrs = 0xFFFFFFFF; // default: as many as given
    std::string points;
};

inline std::string vlr(const char* userId, std::uint16_t recordId, const std::string& payload) {
    std::string v(54, '\0');
    std::strncpy(v.data() + 2, userId, 16);
    put(v, 18, recordId);
    put(v, 20, static_cast<std::uint16_t>(payload.size()));
    return v + payload;
}

inline std::string lasFile(const LasContent& las) {
    // 227 bytes before LAS 1.3, 235 for 1.3, 375 from 1.4.
    const std::uint16_t headerSize = las.minor >= 4 ? 375 : (las.minor == 3 ? 235 : 227);
    std::string h(headerSize, '\0');
    std::memcpy(h.data(), "LASF", 4);
    h[24] = 1;
    h[25] = static_cast<char>(las.minor);
    put(h, 94, headerSize);
    std::size_t vlrBytes = 0;
    for (const std::string& v : las.vlrs)
        vlrBytes += v.size();
    // Points follow the VLRs directly, so their offset is the header plus the full size of every
    // VLR.
    put(h, 96, static_cast<std::uint32_t>(headerSize + vlrBytes));
    put(h, 100, las.declaredVlrs == 0xFFFFFFFF ? static_cast<std::uint32_t>(las.vlrs.size()) : las.declaredVlrs);
    h[104] = static_cast<char>(las.format | las.formatBits);
    put(h, 105, las.recordLength != 0 ? las.recordLength : kRecordSizes[las.format]);
    put(h, 107, las.legacyCount);
    for (int i = 0; i < 3; ++i) {
        put(h, 131 + 8 * static_cast<std::size_t>(i), las.scale[static_cast<std::size_t>(i)]);
        put(h, 155 + 8 * static_cast<std::size_t>(i), las.offset[static_cast<std::size_t>(i)]);
        // The header stores each axis as maximum then minimum: for y (i = 1), box[4] goes to 195
        // and box[1] to 203.
        put(h, 179 + 16 * static_cast<std::size_t>(i), las.box[3 + static_cast<std::size_t>(i)]);
        put(h, 187 + 16 * static_cast<std::size_t>(i), las.box[static_cast<std::size_t>(i)]);
    }
    if (las.minor >= 4)
        put(h, 247, las.extendedCount);
    std::string file = h;
    for (const std::string& v : las.vlrs)
        file += v;
    return file + las.points;
}

} // namespace las_testing
