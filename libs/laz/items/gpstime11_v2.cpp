// GPS time, version 2: up to four interleaved time sequences, each predicted from its last step as
// an integer multiple of it, with escapes for unchanged times and for full 64-bit values.
#include "laz/detail/items.h"

#include <bit>

namespace laz::detail {

namespace {

// The multi_ symbols: 0 is a small step, 1 repeats the last step, and 2 to 500 are multiples of
// it. Symbols 501 to 510 are multiples -1 to -10, 511 leaves the time unchanged, 512 codes a full
// time, and 513 to 515 switch the sequence by 1 to 3.
constexpr std::int32_t kMulti = 500;
constexpr std::int32_t kMultiMinus = -10;
constexpr std::uint32_t kMultiUnchanged = kMulti - kMultiMinus + 1;
constexpr std::uint32_t kMultiCodeFull = kMulti - kMultiMinus + 2;
constexpr std::uint32_t kMultiTotal = kMulti - kMultiMinus + 6;

// Multiplying through unsigned values wraps on overflow instead of overflowing a signed int.
std::int32_t times(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

class GpsTime11V2 final : public PointwiseItem {
public:
    explicit GpsTime11V2(ArithmeticDecoder& decoder) : dec_(decoder), ic_(decoder, 32, 9) {}

    void init(const std::uint8_t* raw, Point& point) override {
        last_ = next_ = 0;
        for (int i = 0; i < 4; ++i) {
            lastDiff_[i] = 0;
            extremeCount_[i] = 0;
            time_[i] = 0;
        }
        multi_.reset();
        zeroDiff_.reset();
        ic_.reset();
        time_[0] = loadU64(raw);
        point.gpsTime = std::bit_cast<double>(time_[0]);
    }

    void read(Point& point) override {
        // The decoder's state stays in registers for the whole point in a local copy.
        ArithmeticDecoder dec = dec_;
        decode(dec);
        // Copying the state back is what lets the following items go on from where the time
        // stopped; without it they would decode the same bytes again.
        dec_ = dec;
        // The time reported is that of the sequence current after decoding, which a switch may
        // have changed.
        point.gpsTime = std::bit_cast<double>(time_[last_]);
    }

private:
    void add(std::int32_t diff) { time_[last_] += static_cast<std::uint64_t>(static_cast<std::int64_t>(diff)); }

    // A full time opens a new sequence in the next slot in turn, so next_ goes from 3 to 0. Its
    // high half is coded against the current sequence's high half in context 8, and its low half
    // is read raw. A last step of 0 sends the next point through zeroDiff_.
    void readFull(ArithmeticDecoder& dec) {
        next_ = (next_ + 1) & 3u;
        const auto high = static_cast<std::uint32_t>(ic_.decompress(dec, static_cast<std::int32_t>(time_[last_] >> 32), 8));
        time_[next_] = static_cast<std::uint64_t>(high) << 32 | dec.readInt();
        last_ = next_;
        lastDiff_[last_] = 0;
        extremeCount_[last_] = 0;
    }

    void countExtreme(std::int32_t diff) {
        if (++extremeCount_[last_] > 3) {
            lastDiff_[last_] = diff;
            extremeCount_[last_] = 0;
        }
    }

    void decode(ArithmeticDecoder& dec) {
        // A switch only changes the current sequence and loops, so the same point is then decoded
        // with that sequence's state.
        for (;;) {
            if (lastDiff_[last_] == 0) {
                // zeroDiff_ symbols: 0 means unchanged, 1 a new step coded against 0, 2 a full
                // time, and 3 to 5 a switch by 1 to 3.
                const std::uint32_t multi = dec.decodeSymbol(zeroDiff_);
                if (multi == 1) {
                    lastDiff_[last_] = ic_.decompress(dec, 0, 0);
                    add(lastDiff_[last_]);
                    extremeCount_[last_] = 0;
                } else if (multi == 2) {
                    readFull(dec);
                } else if (multi > 2) {
                    // With last_ at 3 and symbol 4, the sequence becomes (3 + 2) & 3 = 1.
                    last_ = (last_ + multi - 2) & 3u;
                    continue;
                }
                return;
            }
            const std::uint32_t multi = dec.decodeSymbol(multi_);
            if (multi == 1) {
                add(ic_.decompress(dec, lastDiff_[last_], 1));
                extremeCount_[last_] = 0;
            } else if (multi < kMultiUnchanged) {
                std::int32_t diff;
                const auto m = static_cast<std::int32_t>(multi);
                if (multi == 0) {
                    diff = ic_.decompress(dec, 0, 7);
                    countExtreme(diff);
                } else if (m < kMulti) {
                    // Multiples below 10 use context 2, larger ones context 3.
                    diff = ic_.decompress(dec, times(m, lastDiff_[last_]), m < 10 ? 2u : 3u);
                } else if (m == kMulti) {
                    diff = ic_.decompress(dec, times(kMulti, lastDiff_[last_]), 4);
                    countExtreme(diff);
                } else {
                    // Symbol 501 gives a multiple of -1 in context 5. Symbol 510 gives -10, which
                    // is coded in context 6 and counted as extreme.
                    const std::int32_t minus = kMulti - m;
                    if (minus > kMultiMinus) {
                        diff = ic_.decompress(dec, times(minus, lastDiff_[last_]), 5);
                    } else {
                        diff = ic_.decompress(dec, times(kMultiMinus, lastDiff_[last_]), 6);
                        countExtreme(diff);
                    }
                }
                add(diff);
            } else if (multi == kMultiCodeFull) {
                readFull(dec);
            } else if (multi > kMultiCodeFull) {
                // Symbol 514 moves two sequences on, modulo 4.
                last_ = (last_ + multi - kMultiCodeFull) & 3u;
                continue;
            }
            return;
        }
    }

    ArithmeticDecoder& dec_;
    SymbolModel multi_{kMultiTotal};
    SymbolModel zeroDiff_{6};
    IntegerDecompressor ic_;
    // last_ is the sequence being decoded, and next_ is the slot the next full time fills; after
    // switches the two differ.
    unsigned last_ = 0;
    unsigned next_ = 0;
    std::uint64_t time_[4] = {};
    std::int32_t lastDiff_[4] = {};
    std::int32_t extremeCount_[4] = {};
};

} // namespace

std::unique_ptr<PointwiseItem> makeGpsTime11V2(ArithmeticDecoder& decoder) {
    return std::make_unique<GpsTime11V2>(decoder);
}

} // namespace laz::detail
