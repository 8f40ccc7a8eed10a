// The module's entry points as a host meets them, before and after it is connected, and with a
// host table that lacks entries.
#include "archicad23/host/host_api.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

constexpr SvxError kGeneralError = static_cast<SvxError>(0x53560001);
constexpr SvxError kHostEntryMissing = static_cast<SvxError>(0x53560002);

#ifdef _WIN32
struct Module {
    Module() : handle(::LoadLibraryW(L"" ADDON_MODULE)) {}
    ~Module() {
        if (handle != nullptr)
            ::FreeLibrary(handle);
    }
    template <class T> T symbol(const char* name) const {
        return reinterpret_cast<T>(reinterpret_cast<void*>(::GetProcAddress(handle, name)));
    }
    HMODULE handle;
};
#else
struct Module {
    Module() : handle(::dlopen(ADDON_MODULE, RTLD_NOW | RTLD_LOCAL)) {}
    ~Module() {
        if (handle != nullptr)
            ::dlclose(handle);
    }
    template <class T> T symbol(const char* name) const { return reinterpret_cast<T>(::dlsym(handle, name)); }
    void* handle;
};
#endif

SvxError registerMenu(void*, SvxToken, int32_t, int32_t, int32_t, int32_t) {
    return 0;
}

// One process, one module: the states follow each other in the order a host could meet them.
TEST(ModuleLifecycle, RefusesToWorkUnconnectedAndReportsMissingHostEntries) {
    const Module module;
    ASSERT_NE(module.handle, nullptr) << ADDON_MODULE;
    const auto exported = module.symbol<SvxGetExportedFuncAddrs>("GetExportedFuncAddrs");
    const auto imported = module.symbol<SvxSetImportedFuncAddrs>("SetImportedFuncAddrs");
    ASSERT_NE(exported, nullptr);
    ASSERT_NE(imported, nullptr);

    SvxEntryRecord entry;
    std::memset(&entry, 0xAB, sizeof entry);
    exported(&entry);
    EXPECT_EQ(entry.interfaceVersion, 0x170001u);
    EXPECT_EQ(entry.hostVersion, 23000u);
    ASSERT_NE(entry.checkEnvironment, nullptr);

    SvxEnvironment environment{};
    EXPECT_EQ(entry.checkEnvironment(&environment), 0);
    EXPECT_EQ(entry.registerInterface(), kGeneralError);
    EXPECT_EQ(entry.initialize(nullptr), kGeneralError);
    EXPECT_EQ(entry.freeData(), kGeneralError);

    // A host whose table ends before the menu handler's entry.
    SvxHostTable table{};
    table.size = offsetof(SvxHostTable, installMenuHandler);
    table.registerMenu = &registerMenu;
    table.installMenuHandler = [](void*, SvxToken, int32_t, SvxMenuHandler) -> SvxError { return 0; };
    EXPECT_EQ(imported(&table), 0);
    EXPECT_EQ(entry.registerInterface(), 0);
    EXPECT_EQ(entry.initialize(&table), kHostEntryMissing) << "the entry past the host's table is not read";
    EXPECT_EQ(entry.freeData(), 0);
}

} // namespace
