// The core point fields of formats 0-5, version 2: coordinate steps predicted by the median of
// the last five steps of points with the same return pattern, and the other fields coded only when
// they change.
#include "laz/detail/items.h"
#include "laz/detail/streaming_median.h"

namespace laz::detail {

namespace {

// The return byte picks slot m for the X/Y medians and intensity and slot l for heights, so points
// with different return patterns predict from separate histories.
class Point10V2 final : public PointwiseItem {
public:
    explicit Point10V2(ArithmeticDecoder& decoder)
        : dec_(decoder), intensity_(decoder, 16, 4), pointSource_(decoder, 16), dx_(decoder, 32, 2),
          dy_(decoder, 32, 22), dz_(decoder, 32, 20) {}

    void init(const std::uint8_t* raw, Point& point) override {
        for (int i = 0; i < 16; ++i) {
            xMedian_[i].reset();
            yMedian_[i].reset();
            lastIntensity_[i] = 0;
            // Using i / 2 clears all eight height slots within the sixteen passes.
            lastHeight_[i / 2] = 0;
        }
        changedValues_.reset();
        intensity_.reset();
        scanAngle_[0].reset();
        scanAngle_[1].reset();
        pointSource_.reset();
        bitByte_.reset();
        classification_.reset();
        userData_.reset();
        dx_.reset();
        dy_.reset();
        dz_.reset();

        x_ = loadI32(raw);
        y_ = loadI32(raw + 4);
        z_ = loadI32(raw + 8);
        bits_ = raw[14];
        class_ = raw[15];
        scanAngleRank_ = raw[16];
        userDataByte_ = raw[17];
        pointSourceId_ = loadU16(raw + 18);
        // The writer starts the intensity prediction from zero, not from the first point.
        intensityValue_ = 0;
        fill(point);
        // Set after fill, which wrote the zero predictor, so the output carries the stored
        // intensity while prediction still starts at zero.
        point.intensity = loadU16(raw + 12);
    }

    void read(Point& point) override {
        // The decoder's state stays in registers for the whole point in a local copy.
        ArithmeticDecoder dec = dec_;
        decode(dec, point);
        // Copied back so the decoder referenced by dec_ resumes after this point's symbols;
        // without it the next read would decode the same bits again.
        dec_ = dec;
    }

private:
    void decode(ArithmeticDecoder& dec, Point& point) {
        // The change bits here are 32 the return byte, 16 intensity, 8 classification, 4 scan
        // angle, 2 user data and 1 point source. The return byte is decoded first because every
        // later slot depends on it.
        const std::uint32_t changed = dec.decodeSymbol(changedValues_);
        unsigned m;
        unsigned l;
        unsigned n;
        if (changed != 0) {
            if (changed & 32)
                bits_ = static_cast<std::uint8_t>(dec.decodeSymbol(bitByte_[bits_]));
            // r is the return number (bits 0–2) and n the number of returns (bits 3–5). Both index
            // kReturnMap and kReturnLevel, whose m must stay below 16 and l below 8 to fit the
            // arrays.
            const unsigned r = bits_ & 7u;
            n = (bits_ >> 3) & 7u;
            m = kReturnMap[n][r];
            l = kReturnLevel[n][r];
            if (changed & 16) {
                intensityValue_ =
                    static_cast<std::uint16_t>(intensity_.decompress(dec, lastIntensity_[m], m < 3 ? m : 3));
                lastIntensity_[m] = intensityValue_;
            } else {
                // An unchanged intensity takes the slot's last value, so it can differ from the
                // previous point's when the slot changed.
                intensityValue_ = lastIntensity_[m];
            }
            if (changed & 8)
                class_ = static_cast<std::uint8_t>(dec.decodeSymbol(classification_[class_]));
            if (changed & 4) {
                // Bit 6 of the return byte picks the model. The step adds with 8-bit wraparound,
                // so rank 250 plus step 10 gives 4.
                const std::uint32_t step = dec.decodeSymbol(scanAngle_[(bits_ >> 6) & 1u]);
                scanAngleRank_ = static_cast<std::uint8_t>(step + scanAngleRank_);
            }
            if (changed & 2)
                userDataByte_ = static_cast<std::uint8_t>(dec.decodeSymbol(userData_[userDataByte_]));
            if (changed & 1)
                pointSourceId_ = static_cast<std::uint16_t>(pointSource_.decompress(dec, pointSourceId_));
        } else {
            // The slots are computed here too because X, Y and Z below need them even when no
            // field changed.
            const unsigned r = bits_ & 7u;
            n = (bits_ >> 3) & 7u;
            m = kReturnMap[n][r];
            l = kReturnLevel[n][r];
        }

        // 1 when the number of returns is 1; it shifts the X, Y and Z second arguments.
        const unsigned single = n == 1 ? 1u : 0u;
        std::int32_t diff = dx_.decompress(dec, xMedian_[m].get(), single);
        x_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(x_) + static_cast<std::uint32_t>(diff));
        xMedian_[m].add(diff);

        unsigned kBits = dx_.k();
        // X's k is rounded down to even and capped at 20, then single is added: k 13 with single 1
        // gives 13, and k 25 gives 20 plus single.
        diff = dy_.decompress(dec, yMedian_[m].get(), single + (kBits < 20 ? (kBits & ~1u) : 20u));
        y_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(y_) + static_cast<std::uint32_t>(diff));
        yMedian_[m].add(diff);

        kBits = (dx_.k() + dy_.k()) / 2;
        // Z is predicted from the last height of level l. The averaged k is rounded down to even,
        // capped at 18, and single is added.
        z_ = dz_.decompress(dec, lastHeight_[l], single + (kBits < 18 ? (kBits & ~1u) : 18u));
        lastHeight_[l] = z_;
        fill(point);
    }

    void fill(Point& point) const {
        point.x = x_;
        point.y = y_;
        point.z = z_;
        point.intensity = intensityValue_;
        point.returnNumber = static_cast<std::uint8_t>(bits_ & 7u);
        point.classification = static_cast<std::uint8_t>(class_ & 31u);
    }

    ArithmeticDecoder& dec_;
    SymbolModel changedValues_{64};
    IntegerDecompressor intensity_;
    SymbolModel scanAngle_[2] = {SymbolModel(256), SymbolModel(256)};
    IntegerDecompressor pointSource_;
    LazyModels bitByte_{256, 256};
    LazyModels classification_{256, 256};
    LazyModels userData_{256, 256};
    IntegerDecompressor dx_;
    IntegerDecompressor dy_;
    IntegerDecompressor dz_;

    // Five-step median filters, one per slot m.
    StreamingMedian5 xMedian_[16];
    StreamingMedian5 yMedian_[16];
    std::uint16_t lastIntensity_[16] = {};
    std::int32_t lastHeight_[8] = {};

    std::int32_t x_ = 0;
    std::int32_t y_ = 0;
    std::int32_t z_ = 0;
    std::uint16_t intensityValue_ = 0;
    std::uint8_t bits_ = 0;
    std::uint8_t class_ = 0;
    std::uint8_t scanAngleRank_ = 0;
    std::uint8_t userDataByte_ = 0;
    std::uint16_t pointSourceId_ = 0;
};

} // namespace

std::unique_ptr<PointwiseItem> makePoint10V2(ArithmeticDecoder& decoder) {
    return std::make_unique<Point10V2>(decoder);
}

} // namespace laz::detail
