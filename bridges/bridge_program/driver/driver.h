// The bridge program: its command line, the transfer run and the bridge package it commits.
#pragma once

#include "storage/storage.h"

#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

namespace quelmar {

// Runs the program for its arguments (without the program name) and returns its exit code.
// Every failure is reported here: on standard error and, where it belongs, in "error.txt".
int runBridge(std::span<const std::string_view> arguments);

// The appearance Selvox displays, from its export key's display settings, as every export of a
// layer uses it. fillExportAppearance reports missing or mistyped members with the JSON library's
// errors; validateExportAppearance refuses settings no display can have.
PointExportAppearance fillExportAppearance(const nlohmann::json& exportKey);
void validateExportAppearance(const PointExportAppearance& appearance);

} // namespace quelmar
