/*
 * Builds the per-chunk point decoder, choosing by compressor between a pointwise and a layered
 * scheme over the file's items. Both start a chunk by reading one raw point record, split by item
 * sizes into the uncompressed first point, which decode hands out first. The pointwise scheme then
 * decodes every item through one arithmetic decoder reading straight from the stream. The layered
 * scheme first reads a count and a size per layer, has each item load its layers, and decodes from
 * those. decode returns how many points it filled.
 */
#include "laz/detail/chunk_decoder.h"

#include "laz/detail/items.h"

#include <vector>

namespace laz::detail {

namespace {

// Version 1 items get V1 decoders and other versions V2, except WavePacket13, which has only V1;
// other types decode as plain bytes of the item's size.
std::unique_ptr<PointwiseItem> makePointwiseItem(const Item& item, ArithmeticDecoder& decoder) {
    const bool v1 = item.version == 1;
    switch (item.type) {
    case ItemType::Point10: return v1 ? makePoint10V1(decoder) : makePoint10V2(decoder);
    case ItemType::GpsTime11: return v1 ? makeGpsTime11V1(decoder) : makeGpsTime11V2(decoder);
    case ItemType::Rgb12: return v1 ? makeRgb12V1(decoder) : makeRgb12V2(decoder);
    case ItemType::WavePacket13: return makeWavePacket13V1(decoder);
    default: return v1 ? makeByteV1(decoder, item.size) : makeByteV2(decoder, item.size);
    }
}

std::unique_ptr<LayeredItem> makeLayeredItem(const Item& item) {
    switch (item.type) {
    case ItemType::Point14: return makePoint14V3();
    case ItemType::Rgb14: return makeRgb14V3(false);
    case ItemType::RgbNir14: return makeRgb14V3(true);
    case ItemType::WavePacket14: return makeSkippedLayers(1);
    default: return makeSkippedLayers(item.size); // one layer per extra byte
    }
}

class PointwiseChunk final : public ChunkDecoder {
public:
    explicit PointwiseChunk(const LasFile& file) : raw_(file.header.recordLength) {
        for (const Item& item : file.compression->items) {
            // All items decode through decoder_, so items_ must keep the writer's item order;
            // decoder_ is declared first and is built before this body runs.
            items_.push_back(makePointwiseItem(item, decoder_));
            sizes_.push_back(item.size);
        }
    }

    bool begin(FileStream& in) override {
        in_ = &in;
        if (!in.read(raw_.data(), raw_.size()))
            return false;
        const std::uint8_t* at = raw_.data();
        for (std::size_t i = 0; i < items_.size(); ++i) {
            // Each item takes its starting state from its own slice of the raw record, in item
            // order, while filling first_.
            items_[i]->init(at, first_);
            at += sizes_[i];
        }
        // The compressed data follows the raw record, so the decoder starts at the stream's
        // current position.
        decoder_.start(in);
        firstPending_ = true;
        // start pulls four bytes, and a chunk too short for them shows up only as overrun.
        return !in.overrun();
    }

    std::size_t decode(std::span<Point> points) override {
        std::size_t done = 0;
        if (firstPending_ && !points.empty()) {
            firstPending_ = false;
            points[done++] = first_;
        }
        for (; done < points.size(); ++done) {
            for (auto& item : items_)
                item->read(points[done]);
            // On overrun the loop breaks before counting the point, so a point decoded from bytes
            // past the end is not returned.
            if (in_->overrun())
                break;
        }
        return done;
    }

private:
    ArithmeticDecoder decoder_;
    std::vector<std::unique_ptr<PointwiseItem>> items_;
    std::vector<std::size_t> sizes_;
    std::vector<std::uint8_t> raw_;
    FileStream* in_ = nullptr;
    Point first_;
    bool firstPending_ = false;
};

class LayeredChunk final : public ChunkDecoder {
public:
    explicit LayeredChunk(const LasFile& file) : raw_(file.header.recordLength) {
        unsigned layers = 0;
        for (const Item& item : file.compression->items) {
            items_.push_back(makeLayeredItem(item));
            layers += items_.back()->layerCount();
            sizes_.push_back(item.size);
        }
        // One size slot for every layer of every item, in item order.
        layerSizes_.resize(layers);
    }

    bool begin(FileStream& in) override {
        std::uint32_t count = 0;
        if (!in.read(raw_.data(), raw_.size()) || !in.readU32(count))
            return false;
        for (std::uint32_t& size : layerSizes_)
            if (!in.readU32(size))
                return false;
        // The whole chunk is read before its first point is handed out.
        const std::uint32_t* sizes = layerSizes_.data();
        for (auto& item : items_) {
            if (!item->load(in, sizes))
                return false;
            // Each item takes the next layerCount() sizes, matching the total counted in the
            // constructor.
            sizes += item->layerCount();
        }
        const std::uint8_t* at = raw_.data();
        unsigned context = 0;
        for (std::size_t i = 0; i < items_.size(); ++i) {
            items_[i]->init(at, first_, context);
            at += sizes_[i];
        }
        firstPending_ = true;
        return true;
    }

    std::size_t decode(std::span<Point> points) override {
        std::size_t done = 0;
        if (firstPending_ && !points.empty()) {
            firstPending_ = false;
            points[done++] = first_;
        }
        for (; done < points.size(); ++done) {
            bool overrun = false;
            // The point item hands its scanner channel to the items after it only on a point
            // where the channel changes; on the others they see channel 0, and switch to it.
            // Writers encode against exactly this, so the colour of multi-channel files depends
            // on it.
            unsigned context = 0;
            for (auto& item : items_) {
                item->read(points[done], context);
                // Every item still reads its part of this point; the point is dropped afterwards
                // if any of them ran short.
                overrun = overrun || item->overrun();
            }
            if (overrun)
                break;
        }
        return done;
    }

private:
    std::vector<std::unique_ptr<LayeredItem>> items_;
    std::vector<std::size_t> sizes_;
    std::vector<std::uint32_t> layerSizes_;
    std::vector<std::uint8_t> raw_;
    Point first_;
    bool firstPending_ = false;
};

} // namespace

std::unique_ptr<ChunkDecoder> makeChunkDecoder(const LasFile& file) {
    // Any other compressor is treated as pointwise.
    if (file.compression->compressor == Compressor::LayeredChunked)
        return std::make_unique<LayeredChunk>(file);
    return std::make_unique<PointwiseChunk>(file);
}

} // namespace laz::detail
