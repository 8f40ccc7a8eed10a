// The item decoders, one per item kind and version of the LAZ format. A pointwise item decodes its
// fields from the one arithmetic stream shared by all items of a point; a layered item (LAS 1.4
// point formats) keeps each group of fields in a layer of its own within the chunk.
#pragma once

#include "laz/detail/arithmetic_decoder.h"
#include "laz/detail/integer_decompressor.h"
#include "laz/laz.h"

#include <cstdint>
#include <memory>

namespace laz::detail {

class PointwiseItem {
public:
    virtual ~PointwiseItem() = default;
    // The raw bytes of the chunk's first point start the item's state and fill its fields.
    virtual void init(const std::uint8_t* raw, Point& point) = 0;
    virtual void read(Point& point) = 0;
};

std::unique_ptr<PointwiseItem> makePoint10V1(ArithmeticDecoder& decoder);
std::unique_ptr<PointwiseItem> makePoint10V2(ArithmeticDecoder& decoder);
std::unique_ptr<PointwiseItem> makeGpsTime11V1(ArithmeticDecoder& decoder);
std::unique_ptr<PointwiseItem> makeGpsTime11V2(ArithmeticDecoder& decoder);
std::unique_ptr<PointwiseItem> makeRgb12V1(ArithmeticDecoder& decoder);
std::unique_ptr<PointwiseItem> makeRgb12V2(ArithmeticDecoder& decoder);
std::unique_ptr<PointwiseItem> makeWavePacket13V1(ArithmeticDecoder& decoder);
std::unique_ptr<PointwiseItem> makeByteV1(ArithmeticDecoder& decoder, unsigned count);
std::unique_ptr<PointwiseItem> makeByteV2(ArithmeticDecoder& decoder, unsigned count);

class LayeredItem {
public:
    virtual ~LayeredItem() = default;
    virtual unsigned layerCount() const = 0;
    // Reads (or skips) the item's layers of the chunk; false when the chunk ends before them.
    virtual bool load(FileStream& in, const std::uint32_t* layerSizes) = 0;
    // The chunk's first point, raw; the point item sets the scanner channel context for the others.
    virtual void init(const std::uint8_t* raw, Point& point, unsigned& context) = 0;
    virtual void read(Point& point, unsigned& context) = 0;
    // True when a layer was decoded past its bytes.
    virtual bool overrun() const = 0;
};

std::unique_ptr<LayeredItem> makePoint14V3();
std::unique_ptr<LayeredItem> makeRgb14V3(bool withNir);
// Layers whose fields the bridge does not use (NIR alone, wave packets, extra bytes): their bytes
// are checked to be present and skipped, which the independence of layers allows.
std::unique_ptr<LayeredItem> makeSkippedLayers(unsigned layers);

// Helpers shared by the items.
inline std::uint8_t foldByte(std::int32_t value) noexcept { return static_cast<std::uint8_t>(value); }
inline std::int32_t clampByte(std::int32_t value) noexcept { return value < 0 ? 0 : (value > 255 ? 255 : value); }

} // namespace laz::detail
