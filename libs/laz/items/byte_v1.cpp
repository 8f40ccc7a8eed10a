// Extra bytes, version 1: each byte a correction to its last value, one context per byte.
#include "laz/detail/items.h"

#include <vector>

namespace laz::detail {

namespace {

class ByteV1 final : public PointwiseItem {
public:
    ByteV1(ArithmeticDecoder& decoder, unsigned count) : ic_(decoder, 8, count), last_(count) {}

    void init(const std::uint8_t* raw, Point&) override {
        ic_.reset();
        for (std::size_t i = 0; i < last_.size(); ++i)
            last_[i] = raw[i];
    }

    void read(Point&) override {
        for (std::size_t i = 0; i < last_.size(); ++i)
            last_[i] = static_cast<std::uint8_t>(ic_.decompress(last_[i], static_cast<unsigned>(i)));
    }

private:
    IntegerDecompressor ic_;
    std::vector<std::uint8_t> last_;
};

} // namespace

std::unique_ptr<PointwiseItem> makeByteV1(ArithmeticDecoder& decoder, unsigned count) {
    return std::make_unique<ByteV1>(decoder, count);
}

} // namespace laz::detail
