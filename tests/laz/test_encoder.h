// The encoding side of LAZ's arithmetic coder and integer compressor, for the tests only: it
// writes the streams that the decoders are checked against, using the decoders' own models.
#pragma once

#include "laz/detail/arithmetic_decoder.h"

#include <cstdint>
#include <vector>

namespace laz_testing {

using laz::detail::BitModel;
using laz::detail::kMinLength;
using laz::detail::SymbolModel;

// base_ is the low end of the current interval and length_ its width. Bytes leave from the top of
// base_ during renormalization, and a carry can still change bytes already written.
class TestEncoder {
public:
    // The symbol's share is distribution[symbol] scaled by length_ >> 15. For lastSymbol, the
    // interval runs to the end of the range, so distribution[symbol + 1] is never read. The model
    // is counted and updated after coding, in the same order the decoder uses, so both sides hold
    // the same model.
    void encodeSymbol(SymbolModel& m, std::uint32_t symbol) {
        const std::uint32_t before = base_;
        if (symbol == m.lastSymbol) {
            const std::uint32_t x = m.distribution[symbol] * (length_ >> 15);
            base_ += x;
            length_ -= x;
        } else {
            length_ >>= 15;
            const std::uint32_t x = m.distribution[symbol] * length_;
            base_ += x;
            length_ = m.distribution[symbol + 1] * length_ - x;
        }
        // With unsigned arithmetic, base_ ending smaller than before means the addition overflowed
        // 32 bits; that overflow is carried into the bytes already output.
        if (before > base_)
            carry();
        if (length_ < kMinLength)
            renormalize();
        ++m.symbolCount[symbol];
        if (--m.symbolsUntilUpdate == 0)
            m.update();
    }

    // Bit 0 takes the lower x of the interval and bit 1 the rest above it.
    void encodeBit(BitModel& m, std::uint32_t bit) {
        const std::uint32_t x = m.bit0Probability * (length_ >> 13);
        if (bit == 0) {
            length_ = x;
            ++m.bit0Count;
        } else {
            const std::uint32_t before = base_;
            base_ += x;
            length_ -= x;
            if (before > base_)
                carry();
        }
        if (length_ < kMinLength)
            renormalize();
        if (--m.bitsUntilUpdate == 0)
            m.update();
    }

    void writeBits(unsigned bits, std::uint32_t value) {
        // More than 19 bits are split so the low 16 go first; for example, 24 bits are written as
        // 16 bits and then 8, and the decoder must read them in the same order.
        if (bits > 19) {
            writeBits(16, value & 0xFFFF);
            value >>= 16;
            bits -= 16;
        }
        const std::uint32_t before = base_;
        length_ >>= bits;
        base_ += value * length_;
        if (before > base_)
            carry();
        if (length_ < kMinLength)
            renormalize();
    }

    // Four 16-bit pieces, lowest first.
    void writeInt64(std::uint64_t value) {
        writeBits(16, static_cast<std::uint32_t>(value & 0xFFFF));
        writeBits(16, static_cast<std::uint32_t>((value >> 16) & 0xFFFF));
        writeBits(16, static_cast<std::uint32_t>((value >> 32) & 0xFFFF));
        writeBits(16, static_cast<std::uint32_t>(value >> 48));
    }

    // Ends the stream so that a decoder reading ahead finds bytes that keep its value in range.
    std::vector<std::uint8_t> finish() {
        const std::uint32_t before = base_;
        bool anotherByte = true;
        // The branch decides whether three trailing zero bytes or two close the stream.
        if (length_ > 2 * kMinLength) {
            base_ += kMinLength;
            length_ = kMinLength >> 1;
        } else {
            base_ += kMinLength >> 1;
            length_ = kMinLength >> 9;
            anotherByte = false;
        }
        if (before > base_)
            carry();
        renormalize();
        out_.push_back(0);
        out_.push_back(0);
        if (anotherByte)
            out_.push_back(0);
        return out_;
    }

private:
    // Propagates +1 like adding to a big-endian number: trailing 0xFF bytes turn to 0 and the byte
    // before them is incremented, so …0x12 0xFF 0xFF becomes …0x13 0x00 0x00.
    void carry() {
        std::size_t i = out_.size();
        while (i > 0 && out_[i - 1] == 0xFF)
            out_[--i] = 0;
        if (i > 0)
            ++out_[i - 1];
    }
    // Emits the top byte of base_ and widens length_ by 8 bits at a time until it is back at
    // kMinLength or above.
    void renormalize() {
        do {
            out_.push_back(static_cast<std::uint8_t>(base_ >> 24));
            base_ <<= 8;
        } while ((length_ <<= 8) < kMinLength);
    }

    std::vector<std::uint8_t> out_;
    std::uint32_t base_ = 0;
    std::uint32_t length_ = 0xFFFFFFFFu;
};

// The integer compressor matching IntegerDecompressor(bits, contexts, 8): the correction's bit
// count k, then the correction, its low bits raw when k is above 8.
class TestIntegerCompressor {
public:
    // A bit count of 0, or 32 and above, is treated as 32, whose range 2^32 does not fit, so
    // corrRange_ is 0. kModels_ has corrBits_ + 1 symbols, one for each k from 0 to corrBits_; the
    // corrector for k has 2^k symbols up to k = 8 and 256 beyond that.
    TestIntegerCompressor(TestEncoder& encoder, unsigned bits, unsigned contexts) : encoder_(encoder) {
        corrBits_ = bits > 0 && bits < 32 ? bits : 32;
        corrRange_ = corrBits_ < 32 ? 1u << corrBits_ : 0;
        for (unsigned i = 0; i < contexts; ++i)
            kModels_.emplace_back(corrBits_ + 1);
        for (unsigned i = 1; i <= corrBits_; ++i)
            correctors_.emplace_back(i <= 8 ? 1u << i : 256u);
    }

    // Returns the k written, which the decompressor must report too.
    unsigned compress(std::int32_t prediction, std::int32_t real, unsigned context) {
        // The correction is wrapped into [-range/2, range/2 - 1]; for example, with 8 bits the
        // range is 256, so a correction of 200 becomes -56.
        std::int64_t corr = std::int64_t{real} - prediction;
        if (corrRange_ != 0) {
            const std::int64_t min = -static_cast<std::int64_t>(corrRange_ / 2);
            const std::int64_t max = min + corrRange_ - 1;
            if (corr < min)
                corr += corrRange_;
            else if (corr > max)
                corr -= corrRange_;
        } else {
            // With 32 bits, the correction is the difference taken modulo 2^32.
            corr = static_cast<std::int32_t>(static_cast<std::uint32_t>(real) - static_cast<std::uint32_t>(prediction));
        }
        const std::int64_t c = corr;
        // k is the bit length of c - 1 for positive c and of -c otherwise: c = 0 or 1 gives k = 0
        // (sent as one bit), c = -1 or 2 gives k = 1.
        std::uint64_t magnitude = c <= 0 ? static_cast<std::uint64_t>(-c) : static_cast<std::uint64_t>(c - 1);
        unsigned k = 0;
        for (; magnitude != 0; magnitude >>= 1)
            ++k;
        encoder_.encodeSymbol(kModels_[context], k);
        if (k == 0) {
            encoder_.encodeBit(corrector0_, static_cast<std::uint32_t>(c));
        } else if (k < 32) {
            // Maps c into [0, 2^k): negative c gains 2^k - 1 and positive c loses 1, so with k =
            // 1, c = -1 becomes 0 and c = 2 becomes 1.
            auto value = static_cast<std::uint32_t>(c < 0 ? c + ((std::int64_t{1} << k) - 1) : c - 1);
            if (k <= 8) {
                encoder_.encodeSymbol(correctors_[k - 1], value);
            } else {
                // Above 8 bits, the top 8 bits go through the model and the low k - 8 bits are
                // written raw.
                const unsigned low = k - 8;
                encoder_.encodeSymbol(correctors_[k - 1], value >> low);
                encoder_.writeBits(low, value & ((1u << low) - 1));
            }
        }
        return k;
    }

private:
    TestEncoder& encoder_;
    unsigned corrBits_;
    std::uint32_t corrRange_;
    std::vector<SymbolModel> kModels_;
    BitModel corrector0_;
    std::vector<SymbolModel> correctors_;
};

} // namespace laz_testing
