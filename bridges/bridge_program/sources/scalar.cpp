/*
 * Reads one numeric field of a point record: binary encodings take the type's byte width from the
 * reader and decode it in the file's byte order, while ASCII takes the next token, which must
 * parse as a number from its first character to its last.
 */
#include "sources/detail/numbers.h"
#include "sources/detail/readers.h"

#include "input_limits/input_limits.h"

#include <stdexcept>
#include <string>

namespace quelmar::detail {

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
    // A token such as "1.5x" fails here rather than reading as 1.5.
    if (number.length != token->size())
        throw std::runtime_error("Invalid numeric point field: " + quoteInput(*token));
    return number.value;
}

} // namespace quelmar::detail
