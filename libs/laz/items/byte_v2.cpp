// Extra bytes after the standard fields, version 2: each byte coded as its change.
#include "laz/detail/items.h"

#include <vector>

namespace laz::detail {

namespace {

// Keeps each extra byte's last value and one 256-symbol model per byte. With a count of 0, nothing
// is decoded.
class ByteV2 final : public PointwiseItem {
public:
    ByteV2(ArithmeticDecoder& decoder, unsigned count) : dec_(decoder), last_(count) {
        models_.reserve(count);
        for (unsigned i = 0; i < count; ++i)
            models_.emplace_back(256);
    }

    // Called for each chunk's first point. It restarts the models, and raw must hold at least
    // count bytes.
    void init(const std::uint8_t* raw, Point&) override {
        for (SymbolModel& model : models_)
            model.reset();
        for (std::size_t i = 0; i < last_.size(); ++i)
            last_[i] = raw[i];
    }

    void read(Point&) override {
        for (std::size_t i = 0; i < last_.size(); ++i)
            last_[i] = static_cast<std::uint8_t>(last_[i] + dec_.decodeSymbol(models_[i]));
    }

private:
    ArithmeticDecoder& dec_;
    std::vector<SymbolModel> models_;
    std::vector<std::uint8_t> last_;
};

} // namespace

std::unique_ptr<PointwiseItem> makeByteV2(ArithmeticDecoder& decoder, unsigned count) {
    return std::make_unique<ByteV2>(decoder, count);
}

} // namespace laz::detail
