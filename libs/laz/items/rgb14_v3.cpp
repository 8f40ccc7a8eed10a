// Colour of formats 7, 8 and 10, version 3: the RGB layer, one context per scanner channel. With
// NIR (formats 8 and 10) a second layer follows, which the bridge does not use and skips.
#include "laz/detail/items.h"
#include "laz/detail/rgb_diff.h"

#include <vector>

namespace laz::detail {

namespace {

struct RgbContext {
    bool unused = true;
    std::uint16_t last[3] = {};
    RgbModels models;
};

class Rgb14V3 final : public LayeredItem {
public:
    explicit Rgb14V3(bool withNir) : withNir_(withNir) {}

    unsigned layerCount() const override { return withNir_ ? 2 : 1; }

    bool load(FileStream& in, const std::uint32_t* sizes) override {
        size_ = sizes[0];
        if (size_ > in.remaining())
            return false;
        bytes_.resize(size_);
        if (!in.read(bytes_.data(), size_))
            return false;
        return !withNir_ || in.skip(sizes[1]);
    }

    void init(const std::uint8_t* raw, Point& point, unsigned& context) override {
        input_.reset(bytes_.data(), size_);
        changed_ = size_ != 0;
        if (changed_)
            decoder_.start(input_);
        for (auto& c : contexts_)
            if (c)
                c->unused = true;
        current_ = context;
        const std::uint16_t first[3] = {loadU16(raw), loadU16(raw + 2), loadU16(raw + 4)};
        startContext(current_, first);
        fill(first, point);
    }

    void read(Point& point, unsigned& context) override {
        // Switching to a channel already seen in this chunk keeps decoding against the colour
        // of the channel left, as the writer does.
        std::uint16_t* last = contexts_[current_]->last;
        if (current_ != context) {
            current_ = context;
            if (!contexts_[current_] || contexts_[current_]->unused) {
                startContext(current_, last);
                last = contexts_[current_]->last;
            }
        }
        if (changed_) {
            std::uint16_t out[3];
            // A local copy of the decoder lets its state live in registers across the colour's symbols.
            ArithmeticDecoder decoder = decoder_;
            decodeRgb(decoder, contexts_[current_]->models, last, out);
            decoder_ = decoder;
            last[0] = out[0];
            last[1] = out[1];
            last[2] = out[2];
        }
        fill(last, point);
    }

    bool overrun() const override { return input_.overrun(); }

private:
    static void fill(const std::uint16_t* rgb, Point& point) {
        point.red = rgb[0];
        point.green = rgb[1];
        point.blue = rgb[2];
    }

    void startContext(unsigned channel, const std::uint16_t* from) {
        auto& slot = contexts_[channel];
        if (!slot)
            slot = std::make_unique<RgbContext>();
        else
            slot->models.reset();
        // Copy first: the source may be another context's colour that the new context replaces.
        const std::uint16_t copy[3] = {from[0], from[1], from[2]};
        slot->last[0] = copy[0];
        slot->last[1] = copy[1];
        slot->last[2] = copy[2];
        slot->unused = false;
    }

    bool withNir_;
    std::uint32_t size_ = 0;
    std::vector<std::uint8_t> bytes_;
    MemoryInput input_;
    ArithmeticDecoder decoder_;
    bool changed_ = false;
    std::unique_ptr<RgbContext> contexts_[4];
    unsigned current_ = 0;
};

class SkippedLayers final : public LayeredItem {
public:
    explicit SkippedLayers(unsigned layers) : layers_(layers) {}
    unsigned layerCount() const override { return layers_; }
    bool load(FileStream& in, const std::uint32_t* sizes) override {
        for (unsigned i = 0; i < layers_; ++i)
            if (!in.skip(sizes[i]))
                return false;
        return true;
    }
    void init(const std::uint8_t*, Point&, unsigned&) override {}
    void read(Point&, unsigned&) override {}
    bool overrun() const override { return false; }

private:
    unsigned layers_;
};

} // namespace

std::unique_ptr<LayeredItem> makeRgb14V3(bool withNir) {
    return std::make_unique<Rgb14V3>(withNir);
}

std::unique_ptr<LayeredItem> makeSkippedLayers(unsigned layers) {
    return std::make_unique<SkippedLayers>(layers);
}

} // namespace laz::detail
