// Parses one 32 MiB reply of the named shape, as a frame at the size limit would bring it, and
// prints what became of it. Its peak memory, measured from outside, is what a hostile reply costs.
#include "input_limits/input_limits.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t kReplyBytes = 33554432;

std::string replyOf(std::string_view shape) {
    if (shape == "open")
        return std::string(kReplyBytes, '[');
    if (shape == "members") {
        // Distinct short keys: every member is a node of its own.
        std::string text = "{";
        for (std::size_t i = 0; text.size() + 32 < kReplyBytes; ++i) {
            text += '"';
            text += std::to_string(i);
            text += "\":0,";
        }
        return text + "\"z\":0}";
    }
    const std::string item = shape == "empty_arrays"    ? "[],"
                             : shape == "empty_objects" ? "{},"
                             : shape == "zeros"         ? "0,"
                                                        : "\"padding-padding-padding\",";
    std::string text = "[";
    while (text.size() + item.size() + 8 < kReplyBytes)
        text += item;
    return text + "0]";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: reply_memory open|empty_arrays|empty_objects|zeros|members|strings\n", stderr);
        return 2;
    }
    const std::string text = replyOf(argv[1]);
    try {
        const nlohmann::json value = quelmar::parseUntrustedJson(text);
        std::printf("%s: %zu bytes parsed into %zu values\n", argv[1], text.size(), value.size());
    } catch (const std::exception& failure) {
        std::printf("%s: %zu bytes refused: %.160s\n", argv[1], text.size(), failure.what());
    }
    return 0;
}
