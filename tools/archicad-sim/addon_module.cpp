/*
 * Wraps loading a shared library, looking up an exported symbol and unloading it behind an opaque
 * void* handle, with Windows or POSIX calls chosen at compile time. A failed load throws with the
 * system's reason, while a missing symbol yields null. Only a handle returned by loadModule may be
 * passed to the other two.
 */
#include "addon_module.h"

#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace archicad_sim {

#ifdef _WIN32

void* loadModule(const std::filesystem::path& path) {
    const HMODULE module = ::LoadLibraryW(path.c_str());
    if (module == nullptr)
        throw std::runtime_error("Cannot load the add-on: " + path.string() + " (Windows " +
                                 std::to_string(::GetLastError()) + ")");
    return module;
}

void* moduleSymbol(void* module, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

void unloadModule(void* module) { ::FreeLibrary(static_cast<HMODULE>(module)); }

#else

void* loadModule(const std::filesystem::path& path) {
    // RTLD_NOW resolves every symbol now, so a missing dependency fails here rather than at its
    // first call. RTLD_LOCAL keeps the module's symbols from resolving those of libraries loaded
    // later.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        throw std::runtime_error(std::string("Cannot load the add-on: ") + ::dlerror());
    return module;
}

void* moduleSymbol(void* module, const char* name) { return ::dlsym(module, name); }

void unloadModule(void* module) { ::dlclose(module); }

#endif

} // namespace archicad_sim
