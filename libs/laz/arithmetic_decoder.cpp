#include "detail/arithmetic_decoder.h"

#include <stdexcept>

namespace laz::detail {

SymbolModel::SymbolModel(std::uint32_t symbolCount_) : symbols(symbolCount_), lastSymbol(symbolCount_ - 1) {
    if (symbols < 2 || symbols > 2048)
        throw std::logic_error("arithmetic model alphabet out of range");
    // Alphabets above 16 letters decode through a table that narrows the search to a few letters.
    if (symbols > 16) {
        unsigned tableBits = 3;
        while (symbols > (1u << (tableBits + 2)))
            ++tableBits;
        tableSize = 1u << tableBits;
        tableShift = kSymbolLengthShift - tableBits;
        decoderTable.resize(tableSize + 2);
    }
    distribution.resize(symbols);
    symbolCount.resize(symbols);
    reset();
}

void SymbolModel::reset() {
    std::fill(symbolCount.begin(), symbolCount.end(), 1u);
    totalCount = 0;
    updateCycle = symbols;
    update();
    symbolsUntilUpdate = updateCycle = (symbols + 6) >> 1;
}

void SymbolModel::update() {
    if ((totalCount += updateCycle) > kSymbolMaxCount) {
        totalCount = 0;
        for (std::uint32_t& count : symbolCount)
            totalCount += (count = (count + 1) >> 1);
    }
    const std::uint32_t scale = 0x80000000u / totalCount;
    std::uint32_t sum = 0;
    if (tableSize == 0) {
        for (std::uint32_t k = 0; k < symbols; ++k) {
            distribution[k] = (scale * sum) >> (31 - kSymbolLengthShift);
            sum += symbolCount[k];
        }
    } else {
        std::uint32_t s = 0;
        for (std::uint32_t k = 0; k < symbols; ++k) {
            distribution[k] = (scale * sum) >> (31 - kSymbolLengthShift);
            sum += symbolCount[k];
            const std::uint32_t w = distribution[k] >> tableShift;
            while (s < w)
                decoderTable[++s] = k - 1;
        }
        decoderTable[0] = 0;
        while (s <= tableSize)
            decoderTable[++s] = symbols - 1;
    }
    updateCycle = (5 * updateCycle) >> 2;
    const std::uint32_t maxCycle = (symbols + 6) << 3;
    if (updateCycle > maxCycle)
        updateCycle = maxCycle;
    symbolsUntilUpdate = updateCycle;
}

void BitModel::update() {
    if ((bitCount += updateCycle) > kBitMaxCount) {
        bitCount = (bitCount + 1) >> 1;
        bit0Count = (bit0Count + 1) >> 1;
        if (bit0Count == bitCount)
            ++bitCount;
    }
    const std::uint32_t scale = 0x80000000u / bitCount;
    bit0Probability = (bit0Count * scale) >> (31 - kBitLengthShift);
    updateCycle = (5 * updateCycle) >> 2;
    if (updateCycle > 64)
        updateCycle = 64;
    bitsUntilUpdate = updateCycle;
}

} // namespace laz::detail
