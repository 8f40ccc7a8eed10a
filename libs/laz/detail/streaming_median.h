// The median of the last five values, kept without sorting: the prediction of a coordinate step.
#pragma once

#include <cstdint>

namespace laz::detail {

class StreamingMedian5 {
public:
    void reset() {
        v_[0] = v_[1] = v_[2] = v_[3] = v_[4] = 0;
        high_ = true;
    }
    std::int32_t get() const noexcept { return v_[2]; }
    void add(std::int32_t v) {
        if (high_) {
            if (v < v_[2]) {
                v_[4] = v_[3];
                v_[3] = v_[2];
                if (v < v_[0]) {
                    v_[2] = v_[1];
                    v_[1] = v_[0];
                    v_[0] = v;
                } else if (v < v_[1]) {
                    v_[2] = v_[1];
                    v_[1] = v;
                } else {
                    v_[2] = v;
                }
            } else {
                if (v < v_[3]) {
                    v_[4] = v_[3];
                    v_[3] = v;
                } else {
                    v_[4] = v;
                }
                high_ = false;
            }
        } else {
            if (v_[2] < v) {
                v_[0] = v_[1];
                v_[1] = v_[2];
                if (v_[4] < v) {
                    v_[2] = v_[3];
                    v_[3] = v_[4];
                    v_[4] = v;
                } else if (v_[3] < v) {
                    v_[2] = v_[3];
                    v_[3] = v;
                } else {
                    v_[2] = v;
                }
            } else {
                if (v_[1] < v) {
                    v_[0] = v_[1];
                    v_[1] = v;
                } else {
                    v_[0] = v;
                }
                high_ = true;
            }
        }
    }

private:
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
