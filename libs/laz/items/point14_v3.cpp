// The core point fields of formats 6-10, version 3, in nine layers: returns and X/Y, Z,
// classification, flags, intensity, scan angle, user data, point source and GPS time. Each scanner
// channel has a context of its own. Flags, scan angle, user data and point source are not used by
// the bridge and feed no other layer, so their layers are skipped.
#include "laz/detail/items.h"
#include "laz/detail/streaming_median.h"

#include <bit>
#include <optional>
#include <vector>

namespace laz::detail {

namespace {

// The layer order matches the per-layer sizes passed to load; kLayers, nine, is the count.
enum Layer : unsigned { kXy, kZ, kClass, kFlags, kIntensity, kScanAngle, kUserData, kPointSource, kGpsTime, kLayers };

// Bounds for the GPS difference multipliers: positive codes reach 500 times, negative ones reach
// -10 times.
constexpr std::int32_t kMulti = 500;
constexpr std::int32_t kMultiMinus = -10;
// 511 is the code for a full GPS time. With 515 codes in total, 512 to 514 switch to another time
// sequence.
constexpr std::uint32_t kMultiCodeFull = kMulti - kMultiMinus + 1;
constexpr std::uint32_t kMultiTotal = kMulti - kMultiMinus + 5;

// Indexed by number of returns and return number, both 0–15. No entry exceeds 5, so m << 1 | 1
// stays below the 12 median slots.
constexpr std::uint8_t kReturnMap6[16][16] = {
    {0, 1, 2, 3, 4, 5, 3, 4, 4, 5, 5, 5, 5, 5, 5, 5}, {1, 0, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
    {2, 1, 2, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3}, {3, 3, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {5, 3, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {3, 3, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {4, 3, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4}, {5, 3, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4},
    {5, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 4, 4, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4, 4}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5}};

// How many returns deep a point lies, capped at 7.
constexpr std::uint8_t returnLevel8(unsigned n, unsigned r) {
    // Absolute difference capped at 7, matching the eight Z slots: n 3 with r 1 gives 2, and n 15
    // with r 2 gives 7.
    const unsigned d = n > r ? n - r : r - n;
    return static_cast<std::uint8_t>(d < 7 ? d : 7);
}

// The last decoded point of one channel. gpsTime holds the double's raw 64-bit pattern, so
// differences add to it as integers.
struct State {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t z = 0;
    std::uint16_t intensity = 0;
    std::uint8_t returnNumber = 0;
    std::uint8_t numberOfReturns = 0;
    std::uint8_t classification = 0;
    std::uint8_t scannerChannel = 0;
    bool gpsTimeChange = false;
    std::uint64_t gpsTime = 0;
};

// Multiplies through unsigned, so products past the int32 range wrap instead of overflowing
// signed.
std::int32_t times(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

// Holds all prediction state of one scanner channel. Its decompressors are bound to the XY, Z,
// intensity and GPS layer decoders, so each field reads from its own layer's stream.
struct Context {
    Context(ArithmeticDecoder& xy, ArithmeticDecoder& z, ArithmeticDecoder& intensityDecoder, ArithmeticDecoder& gpsDecoder)
        : dX(xy, 32, 2), dY(xy, 32, 22), dZ(z, 32, 20), intensity(intensityDecoder, 16, 4), gpsTime(gpsDecoder, 32, 9) {}

    // init sets this on every existing context; read restarts such a context before its first use.
    bool unused = true;
    State last;
    // Indexed by cpr << 1 | the time-change bit, 0 to 7.
    std::uint16_t lastIntensity[8] = {};
    StreamingMedian5 lastX[12];
    StreamingMedian5 lastY[12];
    std::int32_t lastZ[8] = {};

    // Indexed by lpr, 0 to 7; 128 symbols cover seven change bits.
    SymbolModel changedValues[8] = {SymbolModel(128), SymbolModel(128), SymbolModel(128), SymbolModel(128),
                                    SymbolModel(128), SymbolModel(128), SymbolModel(128), SymbolModel(128)};
    // Three symbols: the new channel is 1 to 3 ahead of the current one.
    SymbolModel scannerChannel{3};
    LazyModels numberOfReturns{16, 16};
    LazyModels returnNumber{16, 16};
    // Thirteen symbols for return-number jumps of 2 to 14 when GPS time is unchanged.
    SymbolModel returnNumberGpsSame{13};
    IntegerDecompressor dX;
    IntegerDecompressor dY;
    IntegerDecompressor dZ;
    // Indexed by ccc, which reaches at most 63.
    LazyModels classification{64, 256};
    IntegerDecompressor intensity;

    SymbolModel gpsMulti{kMultiTotal};
    SymbolModel gpsZeroDiff{5};
    IntegerDecompressor gpsTime;
    // gpsLast is the sequence the current time belongs to, and gpsNext is where the next full time
    // goes; both cycle over the four slots below.
    unsigned gpsLast = 0;
    unsigned gpsNext = 0;
    // Per sequence: the last time, its reference difference (0 when there is none) and the count
    // of extreme codes.
    std::uint64_t gps[4] = {};
    std::int32_t gpsDiff[4] = {};
    std::int32_t gpsExtreme[4] = {};
};

// Decodes each layer from its own buffer with its own decoder. The change mask, returns and X/Y
// come from the XY layer for every point; the other layers are read only when non-empty. The
// context out-parameter reports the scanner channel to later items.
class Point14V3 final : public LayeredItem {
public:
    unsigned layerCount() const override { return kLayers; }

    // Reads the decoded layers into memory, skips the rest and stops at the first failure; sizes
    // holds one entry per layer.
    bool load(FileStream& in, const std::uint32_t* sizes) override {
        for (unsigned layer = 0; layer < kLayers; ++layer) {
            sizes_[layer] = sizes[layer];
            if (!decoded(layer)) {
                if (!in.skip(sizes[layer]))
                    return false;
                continue;
            }
            // Checked before resize, so a size larger than the stream cannot force a huge
            // allocation.
            if (sizes[layer] > in.remaining())
                return false;
            bytes_[layer].resize(sizes[layer]);
            if (!in.read(bytes_[layer].data(), sizes[layer]))
                return false;
        }
        return true;
    }

    void init(const std::uint8_t* raw, Point& point, unsigned& context) override {
        for (unsigned layer = 0; layer < kLayers; ++layer) {
            if (!decoded(layer))
                continue;
            inputs_[layer].reset(bytes_[layer].data(), sizes_[layer]);
            // The returns and X/Y layer is always there; the others are absent when their fields
            // do not change within the chunk.
            if (sizes_[layer] != 0 || layer == kXy)
                decoders_[layer].start(inputs_[layer]);
        }
        // An empty layer means the field never changes, and read then keeps each context's own
        // value for it.
        changedZ_ = sizes_[kZ] != 0;
        changedClass_ = sizes_[kClass] != 0;
        changedIntensity_ = sizes_[kIntensity] != 0;
        changedGps_ = sizes_[kGpsTime] != 0;

        State first;
        first.x = loadI32(raw);
        first.y = loadI32(raw + 4);
        first.z = loadI32(raw + 8);
        first.intensity = loadU16(raw + 12);
        // Record layout: byte 14 holds the return number in its low nibble and the count in its
        // high nibble, bits 4–5 of byte 15 hold the channel, byte 16 holds the classification, and
        // GPS time starts at 22.
        first.returnNumber = static_cast<std::uint8_t>(raw[14] & 15u);
        first.numberOfReturns = static_cast<std::uint8_t>(raw[14] >> 4);
        first.scannerChannel = static_cast<std::uint8_t>((raw[15] >> 4) & 3u);
        first.classification = raw[16];
        first.gpsTime = loadU64(raw + 22);

        // Only the first point's channel starts here; other channels start in read, seeded from
        // the channel being left.
        for (auto& c : contexts_)
            if (c)
                c->unused = true;
        current_ = first.scannerChannel;
        context = current_;
        startContext(current_, first);
        fill(first, point);
    }

    void read(Point& point, unsigned& context) override {
        ArithmeticDecoder& xy = decoders_[kXy];
        Context* c = contexts_[current_].get();
        State* last = &c->last;

        // Built from this channel's previous point: 1 if it was return 1, plus 2 if it was the
        // last return, plus 4 if its time changed. Return 1 of 1 with a time change gives 7.
        unsigned lpr = last->returnNumber == 1 ? 1u : 0u;
        lpr += last->returnNumber >= last->numberOfReturns ? 2u : 0u;
        lpr += last->gpsTimeChange ? 4u : 0u;
        // Bit 6 switches channel, bit 4 flags a GPS time change, bit 2 a new number of returns,
        // and bits 0–1 say how the return number moves.
        const std::uint32_t changed = xy.decodeSymbol(c->changedValues[lpr]);

        if (changed & (1u << 6)) {
            const std::uint32_t diff = xy.decodeSymbol(c->scannerChannel);
            // The new channel is always 1 to 3 ahead: current 2 with symbol 2 gives (2+2+1) % 4 =
            // 1.
            const unsigned channel = (current_ + diff + 1) % 4;
            // c still points at the old channel here, so a new context copies the state being
            // left.
            if (!contexts_[channel] || contexts_[channel]->unused)
                startContext(channel, c->last);
            current_ = channel;
            context = current_;
            c = contexts_[current_].get();
            last = &c->last;
            // Needed because the copied state still carries the old channel.
            last->scannerChannel = static_cast<std::uint8_t>(channel);
        }

        const bool gpsTimeChange = (changed & (1u << 4)) != 0;
        const unsigned lastN = last->numberOfReturns;
        const unsigned lastR = last->returnNumber;

        unsigned n = lastN;
        if (changed & (1u << 2)) {
            n = xy.decodeSymbol(c->numberOfReturns[lastN]);
            last->numberOfReturns = static_cast<std::uint8_t>(n);
        }
        unsigned r = lastR;
        // 1 steps up and 2 steps down, both mod 16 (return 0 stepped down gives 15). 3 reads the
        // value directly when the time changed, or else as a jump of 2 to 14.
        switch (changed & 3u) {
        case 1:
            r = (lastR + 1) % 16;
            break;
        case 2:
            r = (lastR + 15) % 16;
            break;
        case 3:
            if (gpsTimeChange)
                r = xy.decodeSymbol(c->returnNumber[lastR]);
            else
                r = (lastR + xy.decodeSymbol(c->returnNumberGpsSame) + 2) % 16;
            break;
        default:
            break;
        }
        last->returnNumber = static_cast<std::uint8_t>(r);

        const unsigned m = kReturnMap6[n][r];
        const unsigned l = returnLevel8(n, r);
        // The same two bits as lpr's low bits, taken from the current point; it selects the
        // intensity and classification models.
        unsigned cpr = r == 1 ? 1u : 0u;
        cpr += r >= n ? 2u : 0u;
        const unsigned single = n == 1 ? 1u : 0u;
        // Pairs the return slot with the time-change bit: m 3 with a change gives 7.
        const unsigned slot = m << 1 | (gpsTimeChange ? 1u : 0u);

        std::int32_t diff = c->dX.decompress(c->lastX[slot].get(), single);
        last->x = static_cast<std::int32_t>(static_cast<std::uint32_t>(last->x) + static_cast<std::uint32_t>(diff));
        c->lastX[slot].add(diff);
        unsigned kBits = c->dX.k();
        // X's k is rounded down to even and capped at 20, then single is added.
        diff = c->dY.decompress(c->lastY[slot].get(), single + (kBits < 20 ? (kBits & ~1u) : 20u));
        last->y = static_cast<std::int32_t>(static_cast<std::uint32_t>(last->y) + static_cast<std::uint32_t>(diff));
        c->lastY[slot].add(diff);

        // Without a Z layer, the context keeps the Z it copied when it started.
        if (changedZ_) {
            kBits = (c->dX.k() + c->dY.k()) / 2;
            last->z = c->dZ.decompress(c->lastZ[l], single + (kBits < 18 ? (kBits & ~1u) : 18u));
            c->lastZ[l] = last->z;
        }
        if (changedClass_) {
            // The previous class's low 5 bits are doubled, plus 1 when cpr is 3; class 2 then
            // gives 5.
            const unsigned ccc = ((last->classification & 0x1Fu) << 1) + (cpr == 3 ? 1u : 0u);
            last->classification =
                static_cast<std::uint8_t>(decoders_[kClass].decodeSymbol(c->classification[ccc]));
        }
        if (changedIntensity_) {
            // Selector 0 to 7 from cpr and the time-change bit; each selector keeps its own last
            // intensity.
            const unsigned at = cpr << 1 | (gpsTimeChange ? 1u : 0u);
            const auto intensity = static_cast<std::uint16_t>(c->intensity.decompress(c->lastIntensity[at], cpr));
            c->lastIntensity[at] = intensity;
            last->intensity = intensity;
        }
        // Time is decoded only when its layer exists and this point flagged a change; otherwise
        // the previous time stays.
        if (changedGps_ && gpsTimeChange) {
            readGpsTime(*c);
            last->gpsTime = c->gps[c->gpsLast];
        }
        fill(*last, point);
        // Stored after decoding so that the next point of this channel uses it in lpr.
        last->gpsTimeChange = gpsTimeChange;
    }

    // True when any decoded layer's reader ran past its bytes.
    bool overrun() const override {
        for (unsigned layer = 0; layer < kLayers; ++layer)
            if (decoded(layer) && inputs_[layer].overrun())
                return true;
        return false;
    }

private:
    // The five layers this item decodes. load, init and overrun all test this, so they stay
    // consistent.
    static bool decoded(unsigned layer) {
        return layer == kXy || layer == kZ || layer == kClass || layer == kIntensity || layer == kGpsTime;
    }

    static void fill(const State& s, Point& point) {
        point.x = s.x;
        point.y = s.y;
        point.z = s.z;
        point.intensity = s.intensity;
        point.returnNumber = s.returnNumber;
        point.classification = s.classification;
        // Reinterprets the stored 64 bits as the double.
        point.gpsTime = std::bit_cast<double>(s.gpsTime);
    }

    // Creates a context, or resets a stale one's models, then seeds it from "from": medians
    // cleared, every Z and intensity slot set to from's values, and time sequences cleared with
    // from's time in sequence 0.
    void startContext(unsigned channel, const State& from) {
        auto& slot = contexts_[channel];
        if (!slot) {
            slot = std::make_unique<Context>(decoders_[kXy], decoders_[kZ], decoders_[kIntensity], decoders_[kGpsTime]);
        } else {
            Context& c = *slot;
            for (SymbolModel& model : c.changedValues)
                model.reset();
            c.scannerChannel.reset();
            c.numberOfReturns.reset();
            c.returnNumber.reset();
            c.returnNumberGpsSame.reset();
            c.dX.reset();
            c.dY.reset();
            c.dZ.reset();
            c.classification.reset();
            c.intensity.reset();
            c.gpsMulti.reset();
            c.gpsZeroDiff.reset();
            c.gpsTime.reset();
        }
        Context& c = *slot;
        for (int i = 0; i < 12; ++i) {
            c.lastX[i].reset();
            c.lastY[i].reset();
        }
        for (int i = 0; i < 8; ++i) {
            c.lastZ[i] = from.z;
            c.lastIntensity[i] = from.intensity;
        }
        c.gpsLast = c.gpsNext = 0;
        for (int i = 0; i < 4; ++i) {
            c.gpsDiff[i] = 0;
            c.gpsExtreme[i] = 0;
            c.gps[i] = 0;
        }
        c.gps[0] = from.gpsTime;
        c.last = from;
        // Cleared so the new context's first lpr does not inherit the previous channel's flag.
        c.last.gpsTimeChange = false;
        c.unused = false;
    }

    // Each of four time sequences keeps a last time, a reference difference and an extreme count.
    // A switch code moves gpsLast and loops to decode against the new sequence.
    void readGpsTime(Context& c) {
        ArithmeticDecoder& dec = decoders_[kGpsTime];
        auto add = [&](std::int32_t diff) {
            // Sign-extends the difference to 64 bits and adds it to the raw time pattern, wrapping
            // on overflow.
            c.gps[c.gpsLast] += static_cast<std::uint64_t>(static_cast<std::int64_t>(diff));
        };
        auto countExtreme = [&](std::int32_t diff) {
            // Each extreme code counts; the fourth since the last reset makes its difference the
            // new reference.
            if (++c.gpsExtreme[c.gpsLast] > 3) {
                c.gpsDiff[c.gpsLast] = diff;
                c.gpsExtreme[c.gpsLast] = 0;
            }
        };
        // Advances gpsNext mod 4, predicts the high 32 bits from the current time's high word and
        // reads the low 32 bits raw. The new sequence starts without a reference difference.
        auto readFull = [&] {
            c.gpsNext = (c.gpsNext + 1) & 3u;
            const auto high = static_cast<std::uint32_t>(
                c.gpsTime.decompress(static_cast<std::int32_t>(c.gps[c.gpsLast] >> 32), 8));
            c.gps[c.gpsNext] = static_cast<std::uint64_t>(high) << 32 | dec.readInt();
            c.gpsLast = c.gpsNext;
            c.gpsDiff[c.gpsLast] = 0;
            c.gpsExtreme[c.gpsLast] = 0;
        };
        for (;;) {
            // With no reference difference there are five codes: 0 reads a new difference, 1 a
            // full time, and 2 to 4 switch 1 to 3 sequences ahead.
            if (c.gpsDiff[c.gpsLast] == 0) {
                const std::uint32_t multi = dec.decodeSymbol(c.gpsZeroDiff);
                if (multi == 0) {
                    c.gpsDiff[c.gpsLast] = c.gpsTime.decompress(0, 0);
                    add(c.gpsDiff[c.gpsLast]);
                    c.gpsExtreme[c.gpsLast] = 0;
                } else if (multi == 1) {
                    readFull();
                } else {
                    // gpsLast 3 with code 2 gives (3+1) & 3 = 0.
                    c.gpsLast = (c.gpsLast + multi - 1) & 3u;
                    continue;
                }
                return;
            }
            // Codes: 1 repeats the reference difference, 2 to 499 scale it, 0 reads a fresh
            // difference, 500 scales by 500, 501 to 510 scale by -1 to -10, 511 reads a full time,
            // and 512 to 514 switch sequence.
            const std::uint32_t multi = dec.decodeSymbol(c.gpsMulti);
            if (multi == 1) {
                add(c.gpsTime.decompress(c.gpsDiff[c.gpsLast], 1));
                c.gpsExtreme[c.gpsLast] = 0;
            } else if (multi < kMultiCodeFull) {
                const auto m = static_cast<std::int32_t>(multi);
                const std::int32_t lastDiff = c.gpsDiff[c.gpsLast];
                std::int32_t diff;
                if (multi == 0) {
                    diff = c.gpsTime.decompress(0, 7);
                    countExtreme(diff);
                } else if (m < kMulti) {
                    // Predicts m times the reference: m 3 with difference 1000 gives 3000 and
                    // second argument 2; from m 10 the argument is 3.
                    diff = c.gpsTime.decompress(times(m, lastDiff), m < 10 ? 2u : 3u);
                } else if (m == kMulti) {
                    diff = c.gpsTime.decompress(times(kMulti, lastDiff), 4);
                    countExtreme(diff);
                } else {
                    // m 503 gives -3, predicting -3 times the reference; m 510 reaches -10 and
                    // takes the branch below.
                    const std::int32_t minus = kMulti - m;
                    if (minus > kMultiMinus) {
                        diff = c.gpsTime.decompress(times(minus, lastDiff), 5);
                    } else {
                        diff = c.gpsTime.decompress(times(kMultiMinus, lastDiff), 6);
                        countExtreme(diff);
                    }
                }
                add(diff);
            } else if (multi == kMultiCodeFull) {
                readFull();
            } else {
                // gpsLast 1 with code 514 moves 3 ahead: (1+3) & 3 = 0.
                c.gpsLast = (c.gpsLast + multi - kMultiCodeFull) & 3u;
                continue;
            }
            return;
        }
    }

    std::uint32_t sizes_[kLayers] = {};
    // Holds bytes only for decoded layers; skipped ones stay empty.
    std::vector<std::uint8_t> bytes_[kLayers];
    MemoryInput inputs_[kLayers];
    ArithmeticDecoder decoders_[kLayers];
    // One per scanner channel, created on first use; the models inside hold references to
    // decoders_.
    std::unique_ptr<Context> contexts_[4];
    unsigned current_ = 0;
    // Set by init from the layer sizes.
    bool changedZ_ = false;
    bool changedClass_ = false;
    bool changedIntensity_ = false;
    bool changedGps_ = false;
};

} // namespace

std::unique_ptr<LayeredItem> makePoint14V3() {
    return std::make_unique<Point14V3>();
}

} // namespace laz::detail
