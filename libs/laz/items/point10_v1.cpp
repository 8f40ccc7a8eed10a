// The core point fields of formats 0-5, version 1 (the first LAZ writers): coordinate steps
// predicted by the median of the last three steps.
#include "laz/detail/items.h"

namespace laz::detail {

namespace {

// Returns the middle of three values with at most three comparisons. For {5, 1, 3}: 5 < 1 fails, 5
// < 3 fails, and 1 < 3 picks 3.
std::int32_t medianOf3(const std::int32_t* d) {
    if (d[0] < d[1]) {
        if (d[1] < d[2])
            return d[1];
        return d[0] < d[2] ? d[2] : d[0];
    }
    if (d[0] < d[2])
        return d[0];
    return d[1] < d[2] ? d[2] : d[1];
}

// Adds through unsigned arithmetic, so a sum past the int32 range wraps modulo 2^32 instead of
// overflowing signed; INT32_MAX plus 1 gives INT32_MIN.
std::int32_t plus(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// Keeps the previous point's fields and decodes each new point as changes against them, all from
// one arithmetic decoder, so read must take its symbols in exactly the order it does now.
class Point10V1 final : public PointwiseItem {
public:
    explicit Point10V1(ArithmeticDecoder& decoder)
        : dec_(decoder), dx_(decoder, 32), dy_(decoder, 32, 20), dz_(decoder, 32, 20), intensity_(decoder, 16),
          scanAngle_(decoder, 8, 2), pointSource_(decoder, 16) {}

    // Restarts every model and the step history, then takes the first point uncompressed from the
    // record: X, Y and Z at offsets 0, 4 and 8, intensity at 12, single bytes at 14 to 17 and
    // point source at 18.
    void init(const std::uint8_t* raw, Point& point) override {
        for (int i = 0; i < 3; ++i)
            lastX_[i] = lastY_[i] = 0;
        next_ = 0;
        dx_.reset();
        dy_.reset();
        dz_.reset();
        intensity_.reset();
        scanAngle_.reset();
        pointSource_.reset();
        changedValues_.reset();
        bitByte_.reset();
        classification_.reset();
        userData_.reset();
        x_ = loadI32(raw);
        y_ = loadI32(raw + 4);
        z_ = loadI32(raw + 8);
        intensityValue_ = loadU16(raw + 12);
        bits_ = raw[14];
        class_ = raw[15];
        scanAngleRank_ = raw[16];
        userDataByte_ = raw[17];
        pointSourceId_ = loadU16(raw + 18);
        fill(point);
    }

    void read(Point& point) override {
        // The medians come from steps stored before this point. The history starts at zeros, so
        // the first prediction is 0.
        const std::int32_t medianX = medianOf3(lastX_);
        const std::int32_t medianY = medianOf3(lastY_);
        const std::int32_t xDiff = dx_.decompress(medianX);
        x_ = plus(x_, xDiff);
        unsigned kBits = dx_.k();
        // Y's second argument is X's k capped at 19: k 7 passes as 7, and k 25 passes as 19.
        const std::int32_t yDiff = dy_.decompress(medianY, kBits < 19 ? kBits : 19);
        y_ = plus(y_, yDiff);
        // Averages the two k values (10 and 13 give 11); Z and the scan angle use the result.
        kBits = (kBits + dy_.k()) / 2;
        // Z is predicted from the previous Z itself, not from a step, and the decoded value is the
        // new Z.
        z_ = dz_.decompress(z_, kBits < 19 ? kBits : 19);

        // The six change bits are 32 intensity, 16 the return byte, 8 classification, 4 scan
        // angle, 2 user data and 1 point source; zero keeps them all.
        const std::uint32_t changed = dec_.decodeSymbol(changedValues_);
        if (changed != 0) {
            if (changed & 32)
                intensityValue_ = static_cast<std::uint16_t>(intensity_.decompress(intensityValue_));
            if (changed & 16)
                bits_ = static_cast<std::uint8_t>(dec_.decodeSymbol(bitByte_[bits_]));
            if (changed & 8)
                class_ = static_cast<std::uint8_t>(dec_.decodeSymbol(classification_[class_]));
            if (changed & 4)
                scanAngleRank_ = static_cast<std::uint8_t>(scanAngle_.decompress(scanAngleRank_, kBits < 3 ? 1u : 0u));
            if (changed & 2)
                userDataByte_ = static_cast<std::uint8_t>(dec_.decodeSymbol(userData_[userDataByte_]));
            if (changed & 1)
                pointSourceId_ = static_cast<std::uint16_t>(pointSource_.decompress(pointSourceId_));
        }
        // Stores the new steps in a three-slot ring; next_ cycles 0, 1, 2, 0, so the medians
        // always cover the last three points.
        lastX_[next_] = xDiff;
        lastY_[next_] = yDiff;
        next_ = next_ == 2 ? 0 : next_ + 1;
        fill(point);
    }

private:
    // Only some fields reach the point; scan angle, user data and point source are decoded only to
    // keep the prediction state in step. Return number is the low 3 bits (0x4B gives 3) and
    // classification the low 5 bits.
    void fill(Point& point) const {
        point.x = x_;
        point.y = y_;
        point.z = z_;
        point.intensity = intensityValue_;
        point.returnNumber = static_cast<std::uint8_t>(bits_ & 7u);
        point.classification = static_cast<std::uint8_t>(class_ & 31u);
    }

    ArithmeticDecoder& dec_;
    IntegerDecompressor dx_;
    IntegerDecompressor dy_;
    IntegerDecompressor dz_;
    IntegerDecompressor intensity_;
    IntegerDecompressor scanAngle_;
    IntegerDecompressor pointSource_;
    // 64 symbols cover every six-bit change mask.
    SymbolModel changedValues_{64};
    LazyModels bitByte_{256, 256};
    LazyModels classification_{256, 256};
    LazyModels userData_{256, 256};
    std::int32_t lastX_[3] = {};
    std::int32_t lastY_[3] = {};
    unsigned next_ = 0;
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

std::unique_ptr<PointwiseItem> makePoint10V1(ArithmeticDecoder& decoder) {
    return std::make_unique<Point10V1>(decoder);
}

} // namespace laz::detail
