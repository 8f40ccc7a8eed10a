// What the custom mutators share: libFuzzer's own mutation of a byte range, a random source seeded
// by libFuzzer, and the values that a count, a length or an offset of a file is set to.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

// libFuzzer's mutation of the bytes, as a custom mutator may call it. The replay main has a stand-in
// that leaves them as they are: nothing mutates during a replay.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace fuzzing {

class Random {
public:
    explicit Random(unsigned seed) : engine_(seed) {}

    // A value in [0, bound); bound must not be 0.
    std::uint64_t below(std::uint64_t bound) {
        return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(engine_);
    }
    bool oneIn(std::uint64_t n) { return below(n) == 0; }
    std::uint64_t any() { return engine_(); }

private:
    std::mt19937_64 engine_;
};

inline std::uint64_t loadLittle(const std::uint8_t* p, unsigned bytes) noexcept {
    std::uint64_t value = 0;
    for (unsigned i = bytes; i > 0; --i)
        value = value << 8 | p[i - 1];
    return value;
}

inline void storeLittle(std::uint8_t* p, std::uint64_t value, unsigned bytes) noexcept {
    for (unsigned i = 0; i < bytes; ++i, value >>= 8)
        p[i] = static_cast<std::uint8_t>(value & 0xFF);
}

inline std::uint64_t widthMask(unsigned bytes) noexcept {
    return bytes >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * bytes)) - 1;
}

// A new value for a field of the given width that holds current. Readers go wrong at the edges of
// what the rest of the file says (the points a chunk table holds, the bytes left in a section), so
// most values lie next to current or next to that related value; the rest are the edges of the
// field's width and values out of nowhere.
inline std::uint64_t fieldValue(Random& random, std::uint64_t current, std::uint64_t related, unsigned bytes) {
    const std::uint64_t mask = widthMask(bytes);
    const auto nudge = [&](std::uint64_t value) {
        const std::uint64_t step = 1 + random.below(random.oneIn(4) ? 4096 : 8);
        return random.oneIn(2) ? value + step : value - step;
    };
    std::uint64_t value = 0;
    switch (random.below(8)) {
    case 0: value = nudge(current); break;
    case 1: value = nudge(related); break;
    case 2: value = related; break;
    case 3: value = random.oneIn(2) ? related * 2 : related / 2; break;
    case 4: value = current ^ (std::uint64_t{1} << random.below(8 * bytes)); break;
    case 5: {
        const std::uint64_t edges[] = {0, 1, mask, mask - 1, mask >> 1, (mask >> 1) + 1};
        value = edges[random.below(std::size(edges))];
        break;
    }
    case 6: value = random.below(256); break;
    default: value = random.any(); break;
    }
    return value & mask;
}

// Lets libFuzzer mutate bytes [from, from + length) where they lie, the range growing by up to
// growth bytes or shrinking. Returns the range's new length.
inline std::size_t mutateRange(std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t length,
                               std::size_t growth) {
    std::vector<std::uint8_t> range(length + growth + 1);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), length, range.begin());
    std::size_t size = length;
    if (size == 0)
        range[size++] = 0; // libFuzzer mutates no empty input; an inserted byte is a mutation too
    size = LLVMFuzzerMutate(range.data(), size, length + growth + (length == 0 ? 1 : 0));
    const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(from);
    bytes.erase(at, at + static_cast<std::ptrdiff_t>(length));
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(from), range.begin(),
                 range.begin() + static_cast<std::ptrdiff_t>(size));
    return size;
}

// Hands a mutated file back to libFuzzer, or, when it grew past what libFuzzer allows, lets
// libFuzzer mutate the original bytes itself.
inline std::size_t deliver(const std::vector<std::uint8_t>& mutated, std::uint8_t* data, std::size_t size,
                           std::size_t maxSize) {
    if (mutated.empty() || mutated.size() > maxSize)
        return LLVMFuzzerMutate(data, size, maxSize);
    std::memcpy(data, mutated.data(), mutated.size());
    return mutated.size();
}

} // namespace fuzzing
