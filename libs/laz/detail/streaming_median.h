// The median of the last five values: the prediction of a coordinate step.
#pragma once

#include <algorithm>
#include <cstdint>

namespace laz::detail {

class StreamingMedian5 {
public:
    void reset() {
        v_[0] = v_[1] = v_[2] = v_[3] = v_[4] = 0;
        high_ = true;
    }
    std::int32_t get() const noexcept { return v_[2]; }
    // The five values stay sorted. Each add drops the largest or the smallest of them in turn, as
    // the flag says, and inserts the new value in order; the flag turns when the new value lands
    // on the far side of the median. Coordinate steps of noisy points fall on either side of the
    // median at random, so the insertion is written as minima and maxima of neighbours taken
    // through masks, rather than as branches that would be mispredicted half the time.
    void add(std::int32_t v) {
        const bool high = high_;
        const std::int32_t median = v_[2];
        // The four values kept, in order: all but the last or all but the first.
        const std::int32_t* kept = v_ + (high ? 0 : 1);
        const std::int32_t a0 = kept[0];
        const std::int32_t a1 = kept[1];
        const std::int32_t a2 = kept[2];
        const std::int32_t a3 = kept[3];
        v_[0] = lesser(a0, v);
        v_[1] = greater(a0, lesser(a1, v));
        v_[2] = greater(a1, lesser(a2, v));
        v_[3] = greater(a2, lesser(a3, v));
        v_[4] = greater(a3, v);
        high_ = (v < median) | (!high & (v == median)); // below it, or on it while dropping the smallest
    }

private:
    // The smaller and the larger of two values through a mask: GCC compiles std::min and std::max
    // here into the branches this class avoids.
    static std::int32_t lesser(std::int32_t a, std::int32_t b) noexcept {
        const std::uint32_t mask = 0u - static_cast<std::uint32_t>(a < b);
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(b) ^
                                         ((static_cast<std::uint32_t>(a) ^ static_cast<std::uint32_t>(b)) & mask));
    }
    static std::int32_t greater(std::int32_t a, std::int32_t b) noexcept {
        const std::uint32_t mask = 0u - static_cast<std::uint32_t>(a > b);
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(b) ^
                                         ((static_cast<std::uint32_t>(a) ^ static_cast<std::uint32_t>(b)) & mask));
    }

    std::int32_t v_[5] = {0, 0, 0, 0, 0};
    bool high_ = true;
};

// Which of 16 contexts a pair of return number and number of returns (3 bits each) falls into,
// and how many returns deep the point lies; odd pairs get contexts of their own.
inline constexpr std::uint8_t kReturnMap[8][8] = {
    {15, 14, 13, 12, 11, 10, 9, 8},  {14, 0, 1, 3, 6, 10, 10, 9},     {13, 1, 2, 4, 7, 11, 11, 10},
    {12, 3, 4, 5, 8, 12, 12, 11},    {11, 6, 7, 8, 9, 13, 13, 12},    {10, 10, 11, 12, 13, 14, 14, 13},
    {9, 10, 11, 12, 13, 14, 15, 14}, {8, 9, 10, 11, 12, 13, 14, 15}};
inline constexpr std::uint8_t kReturnLevel[8][8] = {
    {0, 1, 2, 3, 4, 5, 6, 7}, {1, 0, 1, 2, 3, 4, 5, 6}, {2, 1, 0, 1, 2, 3, 4, 5}, {3, 2, 1, 0, 1, 2, 3, 4},
    {4, 3, 2, 1, 0, 1, 2, 3}, {5, 4, 3, 2, 1, 0, 1, 2}, {6, 5, 4, 3, 2, 1, 0, 1}, {7, 6, 5, 4, 3, 2, 1, 0}};

} // namespace laz::detail
