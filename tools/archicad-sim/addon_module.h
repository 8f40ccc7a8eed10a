// Loading the add-on module as the host does: dlopen on Linux, LoadLibraryW on Windows.
#pragma once

#include <filesystem>

namespace archicad_sim {

// The loaded module; throws "Cannot load the add-on: <reason>" when the system refuses it.
void* loadModule(const std::filesystem::path& path);

// The address the module exports under the name, or null.
void* moduleSymbol(void* module, const char* name);

void unloadModule(void* module);

} // namespace archicad_sim
