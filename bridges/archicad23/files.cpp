// The add-on's small text and file functions.
#include "archicad23/detail/commands.h"

#include "platform/files.h"
#include "platform/text.h"

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace ac23 {

namespace {
constexpr std::uintmax_t kMaxBridgeFile = 1048576;
}

std::u16string utf8ToWide(std::string_view text) {
    return platform::utf8ToUtf16(text, "Invalid UTF-8 path");
}

std::string wideToUtf8(std::u16string_view text) {
    return platform::utf16ToUtf8Replacing(text);
}

// Converts byte by byte where the strict conversion refuses, so that a message with broken
// bytes (an error file in another encoding) is still shown, with U+FFFD for what cannot be read.
std::u16string utf8ToWideLenient(std::string_view text) {
    try {
        return platform::utf8ToUtf16(text, "Invalid UTF-8");
    } catch (const std::runtime_error&) {
    }
    std::u16string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t length = 1;
        const unsigned char lead = static_cast<unsigned char>(text[start]);
        if (lead >= 0xF0)
            length = 4;
        else if (lead >= 0xE0)
            length = 3;
        else if (lead >= 0xC0)
            length = 2;
        try {
            out += platform::utf8ToUtf16(text.substr(start, length), "Invalid UTF-8");
            start += length;
        } catch (const std::runtime_error&) {
            out.push_back(u'\uFFFD');
            ++start;
        }
    }
    return out;
}

std::vector<std::byte> readBridgeFile(const std::filesystem::path& path) {
    // A FIFO in place of the manifest or log would hold the open until someone writes to it.
    platform::InputFile in = platform::openRegularFile(path);
    if (!in)
        throw std::runtime_error("Cannot read " + platform::utf8FromPath(path));
    std::error_code code;
    const std::uintmax_t size = std::filesystem::file_size(path, code);
    if (code || size > kMaxBridgeFile)
        throw std::runtime_error("Manifest or log is too large");
    std::vector<std::byte> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (static_cast<std::uintmax_t>(in.gcount()) != size)
        throw std::runtime_error("Cannot read bridge data");
    return bytes;
}

std::string readBridgeText(const std::filesystem::path& path) {
    const std::vector<std::byte> bytes = readBridgeFile(path);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

} // namespace ac23
