// The module's Windows icon group, read back from the built module as the shell reads it.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <set>

namespace {

#pragma pack(push, 2)
struct GroupHeader {
    std::uint16_t reserved, type, count;
};
struct GroupEntry {
    std::uint8_t width, height, colours, reserved;
    std::uint16_t planes, bitsPerPixel;
    std::uint32_t bytes;
    std::uint16_t id;
};
#pragma pack(pop)

TEST(ModuleIcon, HoldsOneGroupOf16And32And48PixelImages) {
    const HMODULE module = ::LoadLibraryExW(L"" ADDON_MODULE, nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << "Windows " << ::GetLastError();
    const HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), RT_GROUP_ICON);
    ASSERT_NE(found, nullptr);
    const auto* group = static_cast<const std::uint8_t*>(::LockResource(::LoadResource(module, found)));
    ASSERT_NE(group, nullptr);
    const auto* header = reinterpret_cast<const GroupHeader*>(group);
    EXPECT_EQ(header->type, 1); // icons, not cursors
    std::set<int> sizes;
    for (std::uint16_t i = 0; i < header->count; ++i) {
        const auto* entry = reinterpret_cast<const GroupEntry*>(group + sizeof(GroupHeader)) + i;
        EXPECT_EQ(entry->width, entry->height);
        EXPECT_EQ(entry->bitsPerPixel, 32);
        // Each image of the group is a resource of its own, of the size the group says.
        const HRSRC image = ::FindResourceW(module, MAKEINTRESOURCEW(entry->id), RT_ICON);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(::SizeofResource(module, image), entry->bytes);
        sizes.insert(entry->width);
    }
    EXPECT_EQ(sizes, (std::set<int>{16, 32, 48}));
    ::FreeLibrary(module);
}

} // namespace
