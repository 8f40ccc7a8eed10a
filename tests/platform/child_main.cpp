// A child for the process tests, the same on every system:
//   platform-test-child exit N | sleep MS | print TEXT | env NAME | stderr TEXT
#include "platform/system.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 3)
        return 100;
    const std::string command = argv[1];
    const std::string argument = argv[2];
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
