// Wave packet descriptors of formats 4 and 5. The bridge does not use them, but they share the
// point's arithmetic stream, so they are decoded to keep the stream in step.
#include "laz/detail/items.h"

namespace laz::detail {

namespace {

// Decodes one wave packet item per point from the shared arithmetic decoder without writing
// anything into the Point. init must run first: it resets every model and seeds the running values
// from a raw record. Each later read advances those values, decoding its fields in a fixed order.
class WavePacket13V1 final : public PointwiseItem {
public:
    explicit WavePacket13V1(ArithmeticDecoder& decoder)
        : dec_(decoder), offsetDiff_(decoder, 32), packetSize_(decoder, 32), returnPoint_(decoder, 32),
          xyz_(decoder, 32, 3) {}

    // The raw item is 29 bytes, and byte 0 is not read. The offset (8 bytes at 1), size (4 at 9),
    // return point (4 at 13) and three 4-byte xyz values from byte 17 seed the predictions. 17 + 3
    // × 4 = 29.
    void init(const std::uint8_t* raw, Point&) override {
        lastDiff32_ = 0;
        lastOffsetSymbol_ = 0;
        packetIndex_.reset();
        for (SymbolModel& model : offsetModels_)
            model.reset();
        offsetDiff_.reset();
        packetSize_.reset();
        returnPoint_.reset();
        xyz_.reset();
        offset_ = loadU64(raw + 1);
        size_ = loadU32(raw + 9);
        returnPointValue_ = loadI32(raw + 13);
        for (int i = 0; i < 3; ++i)
            xyzValue_[i] = loadI32(raw + 17 + 4 * i);
    }

    void read(Point&) override {
        // The packet index symbol still consumes its share of the stream, but its value is
        // dropped.
        dec_.decodeSymbol(packetIndex_);
        // The symbol decoded here selects the model for the next point's symbol, and the 4-symbol
        // models keep it within 0 to 3. Symbol 0 leaves the offset as it was.
        lastOffsetSymbol_ = dec_.decodeSymbol(offsetModels_[lastOffsetSymbol_]);
        if (lastOffsetSymbol_ == 1) {
            offset_ += size_;
        } else if (lastOffsetSymbol_ == 2) {
            lastDiff32_ = offsetDiff_.decompress(lastDiff32_);
            // The 32-bit difference is sign-extended to 64 bits before it is added, so a negative
            // difference moves the offset back.
            offset_ += static_cast<std::uint64_t>(static_cast<std::int64_t>(lastDiff32_));
        } else if (lastOffsetSymbol_ == 3) {
            offset_ = dec_.readInt64();
        }
        // Size, return point and xyz are each predicted from their previous value, always in this
        // order.
        size_ = static_cast<std::uint32_t>(packetSize_.decompress(static_cast<std::int32_t>(size_)));
        returnPointValue_ = returnPoint_.decompress(returnPointValue_);
        for (unsigned i = 0; i < 3; ++i)
            xyzValue_[i] = xyz_.decompress(xyzValue_[i], i);
    }

private:
    ArithmeticDecoder& dec_;
    SymbolModel packetIndex_{256};
    SymbolModel offsetModels_[4] = {SymbolModel(4), SymbolModel(4), SymbolModel(4), SymbolModel(4)};
    IntegerDecompressor offsetDiff_;
    IntegerDecompressor packetSize_;
    IntegerDecompressor returnPoint_;
    IntegerDecompressor xyz_;
    std::int32_t lastDiff32_ = 0;
    std::uint32_t lastOffsetSymbol_ = 0;
    std::uint64_t offset_ = 0;
    std::uint32_t size_ = 0;
    std::int32_t returnPointValue_ = 0;
    std::int32_t xyzValue_[3] = {};
};

} // namespace

// Gives callers the item through the PointwiseItem interface only.
std::unique_ptr<PointwiseItem> makeWavePacket13V1(ArithmeticDecoder& decoder) {
    return std::make_unique<WavePacket13V1>(decoder);
}

} // namespace laz::detail
