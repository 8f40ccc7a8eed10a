// The adaptive arithmetic decoder of LAZ with its two kinds of model: symbols of an alphabet of 2
// to 2048 letters, and single bits. Both adapt as they decode, so every decoder of a stream must
// make exactly the same calls in the same order as the writer's encoder did.
#pragma once

#include "laz/detail/byte_input.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace laz::detail {

inline constexpr std::uint32_t kMinLength = 0x01000000u;
inline constexpr std::uint32_t kMaxLength = 0xFFFFFFFFu;
inline constexpr unsigned kBitLengthShift = 13;
inline constexpr std::uint32_t kBitMaxCount = 1u << kBitLengthShift;
inline constexpr unsigned kSymbolLengthShift = 15;
inline constexpr std::uint32_t kSymbolMaxCount = 1u << kSymbolLengthShift;
// Decoder tables have up to 2^kMaxTableBits entries, and kTableOverhang more past their end that
// hold the last symbol: the look-up into a table has no bound check (see decodeSymbol).
inline constexpr unsigned kMaxTableBits = 10;
inline constexpr std::uint32_t kTableOverhang = 8;
static_assert((1u << kMaxTableBits) / (kMinLength >> kSymbolLengthShift) + 1 <= kTableOverhang);

// Distribution values stay within 2^15, counts within 2^16 and letters below 2048, so the model
// keeps them in 16 bits: a decoder of noisy points touches hundreds of models, and half the bytes
// is half the cache misses.
class SymbolModel {
public:
    explicit SymbolModel(std::uint32_t symbols);
    SymbolModel(SymbolModel&& other) noexcept = default;
    void reset();
    void update();

    std::uint32_t symbols;
    std::uint32_t lastSymbol;
    std::uint32_t tableSize = 0;
    std::uint32_t tableShift = 0;
    std::uint32_t totalCount = 0;
    std::uint32_t updateCycle = 0;
    std::uint32_t symbolsUntilUpdate = 0;
    std::uint16_t* distribution = nullptr;
    std::uint16_t* symbolCount = nullptr;
    std::uint8_t* narrowTable = nullptr; // the decoder table of alphabets up to 256 letters
    std::uint16_t* wideTable = nullptr;  // or of larger ones

private:
    template <typename Entry>
    void rebuild(Entry* table, std::uint32_t scale);
    std::uint32_t startingCycle() const noexcept { return (symbols + 6) >> 1; }

    std::uint32_t tableEntries_ = 0; // the table's entries with those its fill may write past it
    std::uint16_t* startingDistribution_ = nullptr;
    void* startingTable_ = nullptr;
    std::unique_ptr<std::uint16_t[]> storage_;
    std::unique_ptr<std::uint8_t[]> narrowStorage_;
};

class BitModel {
public:
    BitModel() { reset(); }
    void reset() {
        bit0Count = 1;
        bitCount = 2;
        bit0Probability = 1u << (kBitLengthShift - 1);
        updateCycle = bitsUntilUpdate = 4;
    }
    void update();

    std::uint32_t bit0Count = 1;
    std::uint32_t bitCount = 2;
    std::uint32_t bit0Probability = 0;
    std::uint32_t updateCycle = 4;
    std::uint32_t bitsUntilUpdate = 4;
};

// Models that a decoder creates only when a context first needs them (one per previous byte value,
// say). Once created they are kept and reset at every chunk, as fresh ones would be.
class LazyModels {
public:
    LazyModels(std::size_t count, std::uint32_t symbols) : symbols_(symbols), models_(count) {}
    SymbolModel& operator[](std::size_t index) {
        auto& model = models_[index];
        if (!model)
            model = std::make_unique<SymbolModel>(symbols_);
        return *model;
    }
    void reset() {
        for (auto& model : models_)
            if (model)
                model->reset();
    }

private:
    std::uint32_t symbols_;
    std::vector<std::unique_ptr<SymbolModel>> models_;
};

class ArithmeticDecoder {
public:
    void start(ByteInput& input) {
        input_ = &input;
        length_ = kMaxLength;
        value_ = static_cast<std::uint32_t>(input.next()) << 24;
        value_ |= static_cast<std::uint32_t>(input.next()) << 16;
        value_ |= static_cast<std::uint32_t>(input.next()) << 8;
        value_ |= static_cast<std::uint32_t>(input.next());
        // The value stays below the length through every step of the decode, which keeps the
        // symbol look-up within its table. An encoder cannot start a stream with four 0xFF
        // bytes, the only value not below the first length; a damaged stream that does is
        // decoded from just below it.
        if (value_ == kMaxLength)
            --value_;
    }

    std::uint32_t decodeBit(BitModel& m) {
        const std::uint32_t x = m.bit0Probability * (length_ >> kBitLengthShift);
        const std::uint32_t bit = value_ >= x ? 1u : 0u;
        if (bit == 0) {
            length_ = x;
            ++m.bit0Count;
        } else {
            value_ -= x;
            length_ -= x;
        }
        if (length_ < kMinLength)
            renormalize();
        if (--m.bitsUntilUpdate == 0)
            m.update();
        return bit;
    }

    std::uint32_t decodeSymbol(SymbolModel& m) {
        const std::uint32_t value = value_;
        const std::uint32_t l = length_ >> kSymbolLengthShift;
        // The table entry is the quotient value / length >> tableShift, computed as one division
        // of the shifted value: a quotient of fewer bits takes the divider fewer cycles. As the
        // value is below the unshifted length, the entry is below tableSize + tableSize / length,
        // which the table's overhang covers, so the look-up needs no bound check on the
        // division's critical path.
        const std::uint32_t t = (value >> m.tableShift) / l;
        std::uint32_t symbol;
        std::uint32_t n;
        if (m.narrowTable != nullptr) {
            symbol = m.narrowTable[t];
            n = m.narrowTable[t + 1] + 1u;
        } else {
            symbol = m.wideTable[t];
            n = m.wideTable[t + 1] + 1u;
        }
        // The symbol is the last whose lower bound is at or below value / length, which compares
        // without the full quotient: bound * length <= value.
        while (n > symbol + 1) {
            const std::uint32_t k = (symbol + n) >> 1;
            if (std::uint32_t{m.distribution[k]} * l > value)
                n = k;
            else
                symbol = k;
        }
        const std::uint32_t x = std::uint32_t{m.distribution[symbol]} * l;
        const std::uint32_t y = symbol != m.lastSymbol ? std::uint32_t{m.distribution[symbol + 1]} * l : length_;
        value_ = value - x;
        length_ = y - x;
        if (length_ < kMinLength)
            renormalize();
        ++m.symbolCount[symbol];
        if (--m.symbolsUntilUpdate == 0)
            m.update();
        return symbol;
    }

    std::uint32_t readBits(unsigned bits) {
        if (bits > 19) {
            const std::uint32_t low = readShort();
            const std::uint32_t high = readBits(bits - 16) << 16;
            return high | low;
        }
        length_ >>= bits;
        const std::uint32_t symbol = value_ / length_;
        value_ -= length_ * symbol;
        if (length_ < kMinLength)
            renormalize();
        return symbol;
    }

    std::uint16_t readShort() {
        length_ >>= 16;
        const std::uint32_t symbol = value_ / length_;
        value_ -= length_ * symbol;
        if (length_ < kMinLength)
            renormalize();
        return static_cast<std::uint16_t>(symbol);
    }

    std::uint32_t readInt() {
        const std::uint32_t low = readShort();
        const std::uint32_t high = readShort();
        return high << 16 | low;
    }

    std::uint64_t readInt64() {
        const std::uint64_t low = readInt();
        const std::uint64_t high = readInt();
        return high << 32 | low;
    }

private:
    void renormalize() {
        do {
            value_ = value_ << 8 | input_->next();
        } while ((length_ <<= 8) < kMinLength);
    }

    ByteInput* input_ = nullptr;
    std::uint32_t value_ = 0;
    std::uint32_t length_ = kMaxLength;
};

} // namespace laz::detail
