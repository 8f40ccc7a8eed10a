#include "sources/detail/numbers.h"
#include "sources/detail/readers.h"

#include <bit>
#include <stdexcept>
#include <string>

namespace quelmar::detail {

double decodeScalar(const unsigned char* bytes, ScalarType type, bool bigEndian) noexcept {
    std::uint64_t bits = 0;
    if (bigEndian)
        for (unsigned i = 0; i < type.size; ++i)
            bits = bits << 8 | bytes[i];
    else
        for (unsigned i = type.size; i > 0; --i)
            bits = bits << 8 | bytes[i - 1];
    switch (type.kind) {
    case 'F':
        return type.size == 4 ? static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)))
                              : std::bit_cast<double>(bits);
    case 'I': {
        const unsigned unused = 64 - 8 * type.size;
        return static_cast<double>(static_cast<std::int64_t>(bits << unused) >> unused);
    }
    default:
        return static_cast<double>(bits);
    }
}

double readScalar(ByteReader& in, ScalarType type, Encoding encoding) {
    if (encoding != Encoding::Ascii) {
        const unsigned char* bytes = in.take(type.size);
        if (bytes == nullptr)
            throw std::runtime_error("Truncated binary point record");
        return decodeScalar(bytes, type, encoding == Encoding::BinaryBigEndian);
    }
    const std::optional<std::string_view> token = in.token();
    if (!token)
        throw std::runtime_error("Truncated point record");
    const DecimalPrefix number = parseDecimalPrefix(*token);
    if (number.length != token->size())
        throw std::runtime_error("Invalid numeric point field: " + std::string(*token));
    return number.value;
}

} // namespace quelmar::detail
