// Integers coded as a correction to a prediction: first the number k of bits the correction needs,
// then the correction itself. Several contexts may share one decompressor, each with its own model
// of k.
#pragma once

#include "laz/detail/arithmetic_decoder.h"

#include <cstdint>
#include <vector>

namespace laz::detail {

class IntegerDecompressor {
public:
    IntegerDecompressor(ArithmeticDecoder& decoder, unsigned bits = 16, unsigned contexts = 1, unsigned bitsHigh = 8,
                        std::uint32_t range = 0);

    void reset();
    std::int32_t decompress(std::int32_t prediction, unsigned context = 0) {
        return decompress(*decoder_, prediction, context);
    }
    // The same through a copy of the shared decoder that the caller keeps in a local for the
    // whole point, so that the decoder's state need not go through memory between symbols.
    std::int32_t decompress(ArithmeticDecoder& decoder, std::int32_t prediction, unsigned context = 0) {
        const std::uint32_t real =
            static_cast<std::uint32_t>(prediction) + static_cast<std::uint32_t>(readCorrector(decoder, kModels_[context]));
        // Values wrap around inside the corrector's range; a 32-bit range wraps by itself. Which
        // way a noisy value wraps is a coin toss, and nothing the decoder does next waits for
        // the value, so the wrap is chosen by selection rather than by branches.
        const std::uint32_t inRange = real >= corrRange_ ? real - corrRange_ : real;
        return static_cast<std::int32_t>(static_cast<std::int32_t>(real) < 0 ? real + corrRange_ : inRange);
    }
    // The bit count of the last correction, which some items use to choose the next context.
    unsigned k() const noexcept { return k_; }

private:
    std::int32_t readCorrector(ArithmeticDecoder& decoder, SymbolModel& kModel) {
        k_ = decoder.decodeSymbol(kModel);
        if (k_ == 0)
            return static_cast<std::int32_t>(decoder.decodeBit(corrector0_));
        if (k_ >= 32)
            return corrMin_;
        std::uint32_t c = decoder.decodeSymbol(correctors_[k_ - 1]);
        if (k_ > bitsHigh_) {
            const unsigned low = k_ - bitsHigh_;
            c = c << low | decoder.readBits(low);
        }
        if (c >= (1u << (k_ - 1)))
            c += 1;
        else
            c -= (1u << k_) - 1;
        return static_cast<std::int32_t>(c);
    }

    ArithmeticDecoder* decoder_;
    unsigned corrBits_ = 0;
    unsigned bitsHigh_ = 8;
    std::uint32_t corrRange_ = 0;
    std::int32_t corrMin_ = 0;
    unsigned k_ = 0;
    std::vector<SymbolModel> kModels_;
    BitModel corrector0_;
    std::vector<SymbolModel> correctors_; // for k = 1 .. corrBits
};

} // namespace laz::detail
