// Colour of formats 2, 3 and 5, version 2.
#include "laz/detail/items.h"
#include "laz/detail/rgb_diff.h"

namespace laz::detail {

namespace {

class Rgb12V2 final : public PointwiseItem {
public:
    explicit Rgb12V2(ArithmeticDecoder& decoder) : dec_(decoder) {}

    void init(const std::uint8_t* raw, Point& point) override {
        models_.reset();
        for (int i = 0; i < 3; ++i)
            last_[i] = loadU16(raw + 2 * i);
        fill(point);
    }

    void read(Point& point) override {
        std::uint16_t out[3];
        // A local copy of the decoder lets its state live in registers across the colour's symbols.
        ArithmeticDecoder dec = dec_;
        decodeRgb(dec, models_, last_, out);
        dec_ = dec;
        last_[0] = out[0];
        last_[1] = out[1];
        last_[2] = out[2];
        fill(point);
    }

private:
    void fill(Point& point) const {
        point.red = last_[0];
        point.green = last_[1];
        point.blue = last_[2];
    }

    ArithmeticDecoder& dec_;
    RgbModels models_;
    std::uint16_t last_[3] = {};
};

} // namespace

std::unique_ptr<PointwiseItem> makeRgb12V2(ArithmeticDecoder& decoder) {
    return std::make_unique<Rgb12V2>(decoder);
}

} // namespace laz::detail
