// GPS time, version 1: one time sequence predicted as a multiple of its last step.
#include "laz/detail/items.h"

#include <bit>

namespace laz::detail {

namespace {

// Symbols of multi_ below kMultiMax - 2 (510) are multiples of the last step. Symbol 510 escapes
// to a raw 64-bit time, and 511 leaves the time unchanged.
constexpr std::uint32_t kMultiMax = 512;

class GpsTime11V1 final : public PointwiseItem {
public:
    explicit GpsTime11V1(ArithmeticDecoder& decoder) : dec_(decoder), ic_(decoder, 32, 6) {}

    void init(const std::uint8_t* raw, Point& point) override {
        lastDiff_ = 0;
        extremeCount_ = 0;
        multi_.reset();
        zeroDiff_.reset();
        ic_.reset();
        time_ = loadU64(raw);
        point.gpsTime = std::bit_cast<double>(time_);
    }

    void read(Point& point) override {
        // With no last step, zeroDiff_ picks the case: 0 leaves the time unchanged, 1 codes a step
        // against 0 that becomes the new last step, and 2 reads the full time.
        if (lastDiff_ == 0) {
            const std::uint32_t multi = dec_.decodeSymbol(zeroDiff_);
            if (multi == 1) {
                lastDiff_ = ic_.decompress(0, 0);
                add(lastDiff_);
            } else if (multi == 2) {
                // A raw time keeps lastDiff_ at 0, so the next point again goes through zeroDiff_.
                time_ = dec_.readInt64();
            }
        } else {
            const std::uint32_t multi = dec_.decodeSymbol(multi_);
            if (multi < kMultiMax - 2) {
                const auto m = static_cast<std::int32_t>(multi);
                std::int32_t diff;
                if (multi == 1) {
                    diff = ic_.decompress(lastDiff_, 1);
                    lastDiff_ = diff;
                    extremeCount_ = 0;
                } else if (multi == 0) {
                    // Symbol 0 marks a step below one multiple, predicted as a quarter of the last
                    // one: a last step of 400 predicts 100 in context 2.
                    diff = ic_.decompress(lastDiff_ / 4, 2);
                    countExtreme(diff);
                } else {
                    // The product wraps in unsigned arithmetic. Symbol 3 with a last step of 1000
                    // predicts 3000 in context 3; symbols from 10 use context 4, and from 50 on
                    // context 5.
                    const auto predicted = static_cast<std::int32_t>(static_cast<std::uint32_t>(m) *
                                                                     static_cast<std::uint32_t>(lastDiff_));
                    diff = ic_.decompress(predicted, multi < 10 ? 3u : (multi < 50 ? 4u : 5u));
                    // The largest multiple, 509, counts as extreme, like symbol 0.
                    if (multi == kMultiMax - 3)
                        countExtreme(diff);
                }
                add(diff);
            } else if (multi < kMultiMax - 1) {
                time_ = dec_.readInt64();
            }
        }
        point.gpsTime = std::bit_cast<double>(time_);
    }

private:
    // Adds the step to the double's bit pattern in wrapping 64-bit arithmetic.
    void add(std::int32_t diff) { time_ += static_cast<std::uint64_t>(static_cast<std::int64_t>(diff)); }
    // Only symbol 1 clears the count, so the fourth extreme step since then becomes the new last
    // step.
    void countExtreme(std::int32_t diff) {
        if (++extremeCount_ > 3) {
            lastDiff_ = diff;
            extremeCount_ = 0;
        }
    }

    ArithmeticDecoder& dec_;
    SymbolModel multi_{kMultiMax};
    SymbolModel zeroDiff_{3};
    IntegerDecompressor ic_;
    std::uint64_t time_ = 0;
    std::int32_t lastDiff_ = 0;
    std::int32_t extremeCount_ = 0;
};

} // namespace

std::unique_ptr<PointwiseItem> makeGpsTime11V1(ArithmeticDecoder& decoder) {
    return std::make_unique<GpsTime11V1>(decoder);
}

} // namespace laz::detail
