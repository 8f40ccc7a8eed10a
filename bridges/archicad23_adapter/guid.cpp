// Element GUIDs cross the table as text. Archicad writes and reads them in any case, with or
// without braces; the add-on compares them as plain strings, so every GUID it sees has one
// spelling: 36 upper-case digits with dashes.
#include "archicad23_adapter/adapter.h"

#include <cstring>

namespace ac23adapter {
namespace {

constexpr std::size_t kGuidLength = 36;

bool isDashPlace(std::size_t at) { return at == 8 || at == 13 || at == 18 || at == 23; }

// The GUID's 36 characters in upper case; none unless text is exactly 8-4-4-4-12 hexadecimal
// digits.
std::optional<std::string> canonicalGuid(std::string_view text) {
    if (text.size() != kGuidLength)
        return std::nullopt;
    std::string canonical(text);
    for (std::size_t at = 0; at < kGuidLength; ++at) {
        char& c = canonical[at];
        if (isDashPlace(at)) {
            if (c != '-')
                return std::nullopt;
        } else if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return std::nullopt;
        }
    }
    return canonical;
}

} // namespace

std::optional<SvxGuid> svxGuid(std::string_view archicadText) {
    if (archicadText.size() == kGuidLength + 2 && archicadText.front() == '{' && archicadText.back() == '}')
        archicadText = archicadText.substr(1, kGuidLength);
    const std::optional<std::string> canonical = canonicalGuid(archicadText);
    if (!canonical)
        return std::nullopt;
    SvxGuid guid{};
    std::memcpy(guid.text, canonical->data(), kGuidLength);
    return guid;
}

std::optional<std::string> archicadGuidText(const SvxGuid& guid) {
    const void* end = std::memchr(guid.text, '\0', sizeof guid.text);
    if (end == nullptr)
        return std::nullopt;
    const auto length = static_cast<std::size_t>(static_cast<const char*>(end) - guid.text);
    return canonicalGuid(std::string_view(guid.text, length));
}

} // namespace ac23adapter
