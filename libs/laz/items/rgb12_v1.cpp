// Colour, version 1: each of the six colour bytes coded as a correction to its last value.
#include "laz/detail/items.h"

namespace laz::detail {

namespace {

// Keeps the last colour and decodes, for each point, which of its six bytes change, predicting
// each change from that byte's previous value.
class Rgb12V1 final : public PointwiseItem {
public:
    explicit Rgb12V1(ArithmeticDecoder& decoder) : dec_(decoder), ic_(decoder, 8, 6) {}

    void init(const std::uint8_t* raw, Point& point) override {
        byteUsed_.reset();
        ic_.reset();
        for (int i = 0; i < 3; ++i)
            last_[i] = loadU16(raw + 2 * i);
        fill(point);
    }

    void read(Point& point) override {
        // Bit 2c marks channel c's low byte and bit 2c+1 its high byte; 0b000011 changes both red
        // bytes and keeps green and blue.
        const std::uint32_t sym = dec_.decodeSymbol(byteUsed_);
        for (unsigned c = 0; c < 3; ++c) {
            const unsigned lowBit = 2 * c;
            std::uint32_t low = last_[c] & 0xFFu;
            std::uint32_t high = last_[c] >> 8;
            if (sym & (1u << lowBit))
                low = static_cast<std::uint32_t>(ic_.decompress(static_cast<std::int32_t>(low), lowBit)) & 0xFFFFu;
            if (sym & (1u << (lowBit + 1)))
                high = static_cast<std::uint32_t>(ic_.decompress(static_cast<std::int32_t>(high), lowBit + 1));
            // Reassembles the 16-bit value from both bytes.
            last_[c] = static_cast<std::uint16_t>(low | high << 8);
        }
        fill(point);
    }

private:
    void fill(Point& point) const {
        point.red = last_[0];
        point.green = last_[1];
        point.blue = last_[2];
    }

    ArithmeticDecoder& dec_;
    SymbolModel byteUsed_{64};
    IntegerDecompressor ic_;
    std::uint16_t last_[3] = {};
};

} // namespace

std::unique_ptr<PointwiseItem> makeRgb12V1(ArithmeticDecoder& decoder) {
    return std::make_unique<Rgb12V1>(decoder);
}

} // namespace laz::detail
