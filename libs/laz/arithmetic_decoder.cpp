#include "laz/detail/arithmetic_decoder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace laz::detail {

namespace {

// Entries allocated past the table's overhang, for the eight-byte stores that fill the table.
constexpr std::size_t kTableSlack = kTableOverhang + 8;

} // namespace

SymbolModel::SymbolModel(std::uint32_t symbolCount_) : symbols(symbolCount_), lastSymbol(symbolCount_ - 1) {
    if (symbols < 2 || symbols > 2048)
        throw std::logic_error("arithmetic model alphabet out of range");
    // Alphabets decode through a table that narrows the search. The table only speeds up the
    // search, so its size is ours to choose: about four entries per letter leaves a single
    // candidate for most values and spares the search's unpredictable branches.
    unsigned tableBits = 3;
    while ((1u << tableBits) < 4 * symbols && tableBits < kMaxTableBits)
        ++tableBits;
    tableSize = 1u << tableBits;
    tableShift = kSymbolLengthShift - tableBits;
    // Alphabets of up to 256 letters, nearly all of them, keep their table in bytes: the table is
    // most of a model's memory, and the look-up into it starts every decode. Behind the working
    // distribution and table lies a copy of their starting state, which resets restore.
    tableEntries_ = tableSize + kTableSlack;
    const std::size_t wideEntries = symbols > 256 ? tableEntries_ : 0;
    storage_ = std::make_unique<std::uint16_t[]>(3 * std::size_t{symbols} + 2 * wideEntries);
    distribution = storage_.get();
    symbolCount = distribution + symbols;
    startingDistribution_ = symbolCount + symbols;
    if (symbols > 256) {
        wideTable = startingDistribution_ + symbols;
        startingTable_ = wideTable + wideEntries;
    } else {
        narrowStorage_ = std::make_unique<std::uint8_t[]>(2 * tableEntries_);
        narrowTable = narrowStorage_.get();
        startingTable_ = narrowTable + tableEntries_;
    }
    // The starting state: every letter counted once, the distribution and table built from that.
    std::fill(symbolCount, symbolCount + symbols, std::uint16_t{1});
    totalCount = 0;
    updateCycle = symbols;
    update();
    symbolsUntilUpdate = updateCycle = startingCycle();
    std::copy(distribution, distribution + symbols, startingDistribution_);
    const std::size_t tableBytes = tableEntries_ * (narrowTable != nullptr ? 1 : 2);
    std::memcpy(startingTable_, narrowTable != nullptr ? static_cast<void*>(narrowTable) : wideTable, tableBytes);
}

void SymbolModel::reset() {
    // Every chunk starts its models afresh, but a chunk of a few points leaves most of them
    // untouched: a model that has decoded nothing since it was last reset is left as it is. Until
    // its first update a model counts its symbols down from the starting cycle; from then on its
    // total count stays above the alphabet's size (a total above 2^15 halves to more than 2^14,
    // and alphabets have at most 2^11 letters), so the two fields tell a model still in its
    // starting state for certain. The others copy that state back rather than rebuild it, which
    // would cost as much as hundreds of decoded symbols.
    if (totalCount == symbols && symbolsUntilUpdate == startingCycle())
        return;
    std::fill(symbolCount, symbolCount + symbols, std::uint16_t{1});
    std::copy(startingDistribution_, startingDistribution_ + symbols, distribution);
    const std::size_t tableBytes = tableEntries_ * (narrowTable != nullptr ? 1 : 2);
    std::memcpy(narrowTable != nullptr ? static_cast<void*>(narrowTable) : wideTable, startingTable_, tableBytes);
    totalCount = symbols;
    symbolsUntilUpdate = updateCycle = startingCycle();
}

void SymbolModel::update() {
    if ((totalCount += updateCycle) > kSymbolMaxCount) {
        totalCount = 0;
        for (std::uint32_t k = 0; k < symbols; ++k) {
            symbolCount[k] = static_cast<std::uint16_t>((symbolCount[k] + 1u) >> 1);
            totalCount += symbolCount[k];
        }
    }
    const std::uint32_t scale = 0x80000000u / totalCount;
    if (narrowTable != nullptr)
        rebuild(narrowTable, scale);
    else
        rebuild(wideTable, scale);
    updateCycle = (5 * updateCycle) >> 2;
    const std::uint32_t maxCycle = (symbols + 6) << 3;
    if (updateCycle > maxCycle)
        updateCycle = maxCycle;
    symbolsUntilUpdate = updateCycle;
}

template <typename Entry>
void SymbolModel::rebuild(Entry* table, std::uint32_t scale) {
    // The distribution and the decoder table in one pass. Entry t of the table is the last symbol
    // whose slice index (its lower bound >> tableShift) is below t, so symbol k - 1 fills the
    // entries after the previous symbol's index up to k's. It writes them eight bytes at a time
    // from its first entry on, whether or not it has that many: whatever it writes past its own
    // entries, the symbols after it overwrite. Most symbols have no more entries than one store
    // fills, so the loop over them rarely turns and rarely mispredicts.
    constexpr std::uint32_t kRun = 8 / sizeof(Entry);
    constexpr std::uint64_t kBroadcast = sizeof(Entry) == 1 ? 0x0101010101010101u : 0x0001000100010001u;
    auto store = [&](std::uint32_t at, std::uint64_t pattern) { std::memcpy(table + at, &pattern, sizeof pattern); };
    distribution[0] = 0;
    std::uint32_t sum = symbolCount[0];
    std::uint32_t done = 0;       // entries 0 .. done are filled
    std::uint64_t pattern = 0;    // symbol k - 1 in every entry of a store
    for (std::uint32_t k = 1; k < symbols; ++k) {
        const auto low = static_cast<std::uint16_t>((scale * sum) >> (31 - kSymbolLengthShift));
        distribution[k] = low;
        sum += symbolCount[k];
        const std::uint32_t end = low >> tableShift;
        std::uint32_t at = done + 1;
        do {
            store(at, pattern);
            at += kRun;
        } while (at <= end);
        done = end;
        pattern += kBroadcast;
    }
    for (std::uint32_t at = done + 1; at <= tableSize + kTableOverhang; at += kRun)
        store(at, pattern);
    table[0] = 0;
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
