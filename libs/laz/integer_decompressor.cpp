/*
 * Derives an integer decompressor's models from its range or bit count, and returns them to their
 * start state. The constructor fixes corrBits_, corrRange_ and corrMin_, then builds one k model
 * per context and one corrector model per k, which readCorrector in the header uses.
 */
#include "laz/detail/integer_decompressor.h"

#include <limits>

namespace laz::detail {

IntegerDecompressor::IntegerDecompressor(ArithmeticDecoder& decoder, unsigned bits, unsigned contexts,
                                         unsigned bitsHigh, std::uint32_t range)
    : decoder_(&decoder), bitsHigh_(bitsHigh) {
    if (range != 0) {
        corrBits_ = 0;
        corrRange_ = range;
        // Counts the bits of the range: 100 gives 7.
        for (std::uint32_t r = range; r != 0; r >>= 1)
            ++corrBits_;
        // An exact power of two needs one bit less: 256 counts 9 bits, then 8.
        if (corrRange_ == (1u << (corrBits_ - 1)))
            --corrBits_;
        corrMin_ = -static_cast<std::int32_t>(corrRange_ / 2);
    } else if (bits > 0 && bits < 32) {
        corrBits_ = bits;
        corrRange_ = 1u << bits;
        corrMin_ = -static_cast<std::int32_t>(corrRange_ / 2);
    } else {
        corrBits_ = 32;
        corrRange_ = 0;
        corrMin_ = std::numeric_limits<std::int32_t>::min();
    }
    kModels_.reserve(contexts);
    for (unsigned i = 0; i < contexts; ++i)
        kModels_.emplace_back(corrBits_ + 1);
    correctors_.reserve(corrBits_);
    for (unsigned i = 1; i <= corrBits_; ++i)
        correctors_.emplace_back(i <= bitsHigh_ ? 1u << i : 1u << bitsHigh_);
}

void IntegerDecompressor::reset() {
    for (SymbolModel& model : kModels_)
        model.reset();
    corrector0_.reset();
    for (SymbolModel& model : correctors_)
        model.reset();
    k_ = 0;
}

} // namespace laz::detail
