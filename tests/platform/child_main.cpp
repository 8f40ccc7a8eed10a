// A child for the process tests, the same on every system:
//   platform-test-child exit N | sleep MS | print TEXT | env NAME | stderr TEXT
#include "platform/system.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace {
int run(const std::string& command, const std::string& argument) {
    if (command == "exit")
        return std::stoi(argument);
    if (command == "sleep")
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argument)));
    else if (command == "print")
        std::cout << argument;
    else if (command == "stderr")
        std::cerr << argument;
    else if (command == "env")
        std::cout << platform::environmentVariable(argument).value_or("<unset>");
    else
        return 101;
    return 0;
}
} // namespace

#ifdef _WIN32
#include "platform/text.h"

#include <fcntl.h>
#include <io.h>

// Arguments as the system passed them, in UTF-16, and output bytes unchanged.
int wmain(int argc, wchar_t** argv) {
    if (argc != 3)
        return 100;
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    const auto utf8 = [](std::wstring_view text) {
        return platform::utf16ToUtf8(std::u16string(text.begin(), text.end()), "Invalid UTF-16 argument");
    };
    return run(utf8(argv[1]), utf8(argv[2]));
}
#else
int main(int argc, char** argv) {
    if (argc != 3)
        return 100;
    return run(argv[1], argv[2]);
}
#endif
