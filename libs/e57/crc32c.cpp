#include "e57/e57.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace e57 {

namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78; // Castagnoli, bit-reversed

// Eight tables, so that the portable form consumes eight bytes per step.
constexpr std::array<std::array<std::uint32_t, 256>, 8> makeTables() {
    std::array<std::array<std::uint32_t, 256>, 8> tables{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
        tables[0][i] = c;
    }
    for (std::size_t t = 1; t < 8; ++t)
        for (std::uint32_t i = 0; i < 256; ++i)
            tables[t][i] = (tables[t - 1][i] >> 8) ^ tables[0][tables[t - 1][i] & 0xFF];
    return tables;
}

constexpr auto kTables = makeTables();

std::uint32_t portable(const unsigned char* p, std::size_t n) noexcept {
    std::uint32_t crc = 0xFFFFFFFF;
    while (n >= 8) {
        std::uint32_t low;
        std::uint32_t high;
        std::memcpy(&low, p, 4);
        std::memcpy(&high, p + 4, 4);
        low ^= crc;
        crc = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
              kTables[4][low >> 24] ^ kTables[3][high & 0xFF] ^ kTables[2][(high >> 8) & 0xFF] ^
              kTables[1][(high >> 16) & 0xFF] ^ kTables[0][high >> 24];
        p += 8;
        n -= 8;
    }
    while (n-- > 0)
        crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFF];
    return ~crc;
}

#if defined(__x86_64__)
// The hardware form runs three streams of this many bytes side by side: a crc32 instruction waits
// for the one before it in its stream, so a single stream leaves the unit idle two cycles in three.
// Three of them fit a page's 1,020 checksummed bytes.
constexpr std::size_t kStream = 336;

// Where a register moves as n zero bytes are fed to it. The map is linear, so the images of the
// register's 32 bits give it for any register.
constexpr std::array<std::uint32_t, 32> zeroBytesImages(std::size_t n) {
    std::array<std::uint32_t, 32> images{};
    for (int bit = 0; bit < 32; ++bit) {
        std::uint32_t c = std::uint32_t{1} << bit;
        for (std::size_t i = 0; i < 8 * n; ++i)
            c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
        images[bit] = c;
    }
    return images;
}

// That map by byte of the register, so that a shift costs four lookups.
using ShiftTables = std::array<std::array<std::uint32_t, 256>, 4>;

constexpr ShiftTables makeShiftTables(std::size_t n) {
    const std::array<std::uint32_t, 32> images = zeroBytesImages(n);
    ShiftTables tables{};
    for (int byte = 0; byte < 4; ++byte)
        for (std::uint32_t value = 0; value < 256; ++value)
            for (int bit = 0; bit < 8; ++bit)
                if (value >> bit & 1)
                    tables[byte][value] ^= images[8 * byte + bit];
    return tables;
}

constexpr ShiftTables kShiftOneStream = makeShiftTables(kStream);
constexpr ShiftTables kShiftTwoStreams = makeShiftTables(2 * kStream);

std::uint32_t shift(const ShiftTables& tables, std::uint32_t crc) noexcept {
    return tables[0][crc & 0xFF] ^ tables[1][(crc >> 8) & 0xFF] ^ tables[2][(crc >> 16) & 0xFF] ^ tables[3][crc >> 24];
}

std::uint64_t word(const unsigned char* p) noexcept {
    std::uint64_t value;
    std::memcpy(&value, p, 8);
    return value;
}

__attribute__((target("sse4.2"))) std::uint32_t hardware(const unsigned char* p, std::size_t n) noexcept {
    std::uint64_t crc = 0xFFFFFFFF;
    // The second and third streams start from a zero register; the register after all three is
    // the first one's moved past the other two, XOR the second's moved past the third, XOR the third.
    while (n >= 3 * kStream) {
        std::uint64_t second = 0;
        std::uint64_t third = 0;
        for (std::size_t i = 0; i < kStream; i += 8) {
            crc = _mm_crc32_u64(crc, word(p + i));
            second = _mm_crc32_u64(second, word(p + kStream + i));
            third = _mm_crc32_u64(third, word(p + 2 * kStream + i));
        }
        crc = shift(kShiftTwoStreams, static_cast<std::uint32_t>(crc)) ^
              shift(kShiftOneStream, static_cast<std::uint32_t>(second)) ^ static_cast<std::uint32_t>(third);
        p += 3 * kStream;
        n -= 3 * kStream;
    }
    while (n >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        crc = _mm_crc32_u64(crc, word);
        p += 8;
        n -= 8;
    }
    auto crc32 = static_cast<std::uint32_t>(crc);
    while (n-- > 0)
        crc32 = _mm_crc32_u8(crc32, *p++);
    return ~crc32;
}

bool detectHardware() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2");
}
#endif

} // namespace

bool crc32cUsesHardware() noexcept {
#if defined(__x86_64__)
    static const bool supported = detectHardware();
    return supported;
#else
    return false;
#endif
}

std::uint32_t crc32cPortable(std::span<const std::byte> bytes) noexcept {
    return portable(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::uint32_t crc32c(std::span<const std::byte> bytes) noexcept {
#if defined(__x86_64__)
    if (crc32cUsesHardware())
        return hardware(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
#endif
    return crc32cPortable(bytes);
}

} // namespace e57
