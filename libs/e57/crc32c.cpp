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
__attribute__((target("sse4.2"))) std::uint32_t hardware(const unsigned char* p, std::size_t n) noexcept {
    std::uint64_t crc = 0xFFFFFFFF;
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
