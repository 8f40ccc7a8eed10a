// Pointers come back from the add-on as plain C pointers; only those the adapter handed out and
// has not taken back are accepted.
#include "archicad23_adapter/adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using namespace ac23adapter;

struct Location {
    int id;
};

TEST(Registry, KnowsWhichObjectsAreLive) {
    Registry<Location> registry;
    Location* first = registry.add(std::make_unique<Location>(Location{1}));
    Location* second = registry.add(std::make_unique<Location>(Location{2}));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(registry.size(), 2u);
    EXPECT_TRUE(registry.contains(first));
    EXPECT_EQ(registry.find(static_cast<const void*>(second)), second);

    Location foreign{3};
    EXPECT_FALSE(registry.contains(&foreign));
    EXPECT_EQ(registry.find(&foreign), nullptr);
    EXPECT_EQ(registry.take(&foreign), nullptr);
    EXPECT_FALSE(registry.contains(nullptr));
    EXPECT_EQ(registry.find(nullptr), nullptr);
    EXPECT_EQ(registry.add(nullptr), nullptr);
    EXPECT_EQ(registry.size(), 2u);
}

TEST(Registry, ASecondReleaseIsRefused) {
    Registry<Location> registry;
    Location* location = registry.add(std::make_unique<Location>(Location{7}));
    const std::unique_ptr<Location> taken = registry.take(location);
    ASSERT_EQ(taken.get(), location);
    EXPECT_EQ(taken->id, 7);
    EXPECT_EQ(registry.take(location), nullptr);
    EXPECT_FALSE(registry.contains(location));
    EXPECT_EQ(registry.size(), 0u);
}

// What the add-on never released is handed over whole when the host lets it go, and no pointer
// of it is live afterwards.
TEST(Registry, TakingAllLeavesNothingLive) {
    Registry<Location> registry;
    Location* first = registry.add(std::make_unique<Location>(Location{1}));
    registry.add(std::make_unique<Location>(Location{2}));
    std::vector<std::unique_ptr<Location>> taken = registry.takeAll();
    ASSERT_EQ(taken.size(), 2u);
    std::vector<int> ids;
    for (const std::unique_ptr<Location>& location : taken)
        ids.push_back(location->id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{1, 2}));
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_FALSE(registry.contains(first));
    EXPECT_EQ(registry.take(first), nullptr);
}

TEST(PointerRegistry, HandsOutZeroedArraysAndTakesEachBackOnce) {
    PointerRegistry pointers;
    auto* bytes = static_cast<unsigned char*>(pointers.allocate(64));
    ASSERT_NE(bytes, nullptr);
    EXPECT_TRUE(std::all_of(bytes, bytes + 64, [](unsigned char b) { return b == 0; }));
    bytes[63] = 1; // the whole size is usable (the sanitizer build checks)

    void* empty = pointers.allocate(0);
    void* otherEmpty = pointers.allocate(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_NE(empty, otherEmpty);
    EXPECT_EQ(pointers.size(), 3u);

    EXPECT_TRUE(pointers.release(bytes));
    EXPECT_FALSE(pointers.release(bytes));
    EXPECT_TRUE(pointers.release(empty));
    EXPECT_FALSE(pointers.release(empty));
    EXPECT_EQ(pointers.size(), 1u);
}

TEST(PointerRegistry, ForeignPointersAreRefused) {
    PointerRegistry pointers;
    auto* array = static_cast<char*>(pointers.allocate(16));
    int onTheStack = 0;
    EXPECT_FALSE(pointers.release(&onTheStack));
    EXPECT_FALSE(pointers.release(array + 1)); // inside an array, but not the array
    EXPECT_FALSE(pointers.release(nullptr));
    EXPECT_EQ(pointers.size(), 1u);
    EXPECT_TRUE(pointers.release(array));
}

} // namespace
