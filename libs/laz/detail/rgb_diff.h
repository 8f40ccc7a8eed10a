// The colour coding shared by RGB12 version 2 and the layered RGB14: the low and high bytes of
// red are coded as changes, green and blue as corrections to red's change, unless the colour is
// grey, in which case only red is coded.
#pragma once

#include "laz/detail/arithmetic_decoder.h"
#include "laz/detail/items.h"

#include <cstdint>

namespace laz::detail {

struct RgbModels {
    SymbolModel byteUsed{128};
    SymbolModel diff[6] = {SymbolModel(256), SymbolModel(256), SymbolModel(256),
                           SymbolModel(256), SymbolModel(256), SymbolModel(256)};
    void reset() {
        byteUsed.reset();
        for (SymbolModel& model : diff)
            model.reset();
    }
};

inline void decodeRgb(ArithmeticDecoder& dec, RgbModels& models, const std::uint16_t* last, std::uint16_t* out) {
    const std::uint32_t sym = dec.decodeSymbol(models.byteUsed);
    auto byteAt = [&](int model, std::int32_t base) {
        return static_cast<std::uint16_t>(foldByte(static_cast<std::int32_t>(dec.decodeSymbol(models.diff[model])) + base));
    };
    const std::int32_t last0Low = last[0] & 0xFF;
    const std::int32_t last0High = last[0] >> 8;
    out[0] = (sym & 1) ? byteAt(0, last0Low) : static_cast<std::uint16_t>(last0Low);
    out[0] = static_cast<std::uint16_t>(out[0] | ((sym & 2) ? byteAt(1, last0High) << 8 : last[0] & 0xFF00));
    if (sym & 64) {
        std::int32_t diff = (out[0] & 0xFF) - last0Low;
        out[1] = (sym & 4) ? byteAt(2, clampByte(diff + (last[1] & 0xFF))) : static_cast<std::uint16_t>(last[1] & 0xFF);
        if (sym & 16) {
            diff = (diff + ((out[1] & 0xFF) - (last[1] & 0xFF))) / 2;
            out[2] = byteAt(4, clampByte(diff + (last[2] & 0xFF)));
        } else {
            out[2] = static_cast<std::uint16_t>(last[2] & 0xFF);
        }
        diff = (out[0] >> 8) - last0High;
        out[1] = static_cast<std::uint16_t>(
            out[1] | ((sym & 8) ? byteAt(3, clampByte(diff + (last[1] >> 8))) << 8 : last[1] & 0xFF00));
        if (sym & 32) {
            diff = (diff + ((out[1] >> 8) - (last[1] >> 8))) / 2;
            out[2] = static_cast<std::uint16_t>(out[2] | byteAt(5, clampByte(diff + (last[2] >> 8))) << 8);
        } else {
            out[2] = static_cast<std::uint16_t>(out[2] | (last[2] & 0xFF00));
        }
    } else {
        out[1] = out[0];
        out[2] = out[0];
    }
}

} // namespace laz::detail
