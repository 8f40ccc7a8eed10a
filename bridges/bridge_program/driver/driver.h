// The bridge program: its command line, the transfer run and the bridge package it commits.
#pragma once

#include <span>
#include <string_view>

namespace quelmar {

// Runs the program for its arguments (without the program name) and returns its exit code.
// Every failure is reported here: on standard error and, where it belongs, in "error.txt".
int runBridge(std::span<const std::string_view> arguments);

} // namespace quelmar
