#include "driver/driver.h"

#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include "platform/text.h"

#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <io.h>
#include <iostream>

// Windows hands the arguments over as UTF-16; inside, everything is UTF-8.
int wmain(int argc, wchar_t** argv) {
    // Output is UTF-8 with bare line feeds, the same bytes as on every other system.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> texts;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::wstring_view argument(argv[i]);
            texts.push_back(platform::utf16ToUtf8(std::u16string(argument.begin(), argument.end()),
                                                  "Invalid UTF-16 argument"));
        }
    } catch (const std::exception& error) {
        std::cerr << error.what() << '\n';
        return 1;
    }
    const std::vector<std::string_view> arguments(texts.begin(), texts.end());
    return quelmar::runBridge(arguments);
}
#else
int main(int argc, char** argv) {
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    return quelmar::runBridge(arguments);
}
#endif
