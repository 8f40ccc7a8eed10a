// The thinner's memory, counted by the allocator itself: this program's operator new and delete
// keep the bytes live and the most live at once.
#include "reference.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::size_t gLive = 0;
std::size_t gPeak = 0;

void* allocate(std::size_t size) {
    auto* block = static_cast<std::max_align_t*>(std::malloc(size + sizeof(std::max_align_t)));
    if (block == nullptr)
        throw std::bad_alloc();
    *reinterpret_cast<std::size_t*>(block) = size;
    gLive += size;
    gPeak = std::max(gPeak, gLive);
    return block + 1;
}

void release(void* pointer) noexcept {
    if (pointer == nullptr)
        return;
    auto* block = static_cast<std::max_align_t*>(pointer) - 1;
    gLive -= *reinterpret_cast<std::size_t*>(block);
    std::free(block);
}

// Over-aligned blocks come from malloc with room to move to the alignment (Windows' C library has
// no aligned_alloc); the size and the block malloc gave sit just below the address handed out.
struct AlignedHeader {
    std::size_t size;
    void* block;
};

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    const auto align = static_cast<std::size_t>(alignment);
    void* block = std::malloc(size + sizeof(AlignedHeader) + align);
    if (block == nullptr)
        throw std::bad_alloc();
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block) + sizeof(AlignedHeader);
    auto* aligned = reinterpret_cast<unsigned char*>((start + align - 1) / align * align);
    const AlignedHeader header{size, block};
    std::memcpy(aligned - sizeof header, &header, sizeof header);
    gLive += size;
    gPeak = std::max(gPeak, gLive);
    return aligned;
}

void releaseAligned(void* pointer, std::align_val_t) noexcept {
    if (pointer == nullptr)
        return;
    AlignedHeader header;
    std::memcpy(&header, static_cast<unsigned char*>(pointer) - sizeof header, sizeof header);
    gLive -= header.size;
    std::free(header.block);
}

} // namespace

void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocateAligned(size, alignment);
}
void operator delete(void* pointer, std::align_val_t alignment) noexcept {
    releaseAligned(pointer, alignment);
}
void operator delete[](void* pointer, std::align_val_t alignment) noexcept {
    releaseAligned(pointer, alignment);
}
void operator delete(void* pointer, std::size_t, std::align_val_t alignment) noexcept {
    releaseAligned(pointer, alignment);
}
void operator delete[](void* pointer, std::size_t, std::align_val_t alignment) noexcept {
    releaseAligned(pointer, alignment);
}

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* pointer) noexcept {
    release(pointer);
}
void operator delete[](void* pointer) noexcept {
    release(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
    release(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
    release(pointer);
}

namespace {

using namespace thinning_test;
using quelmar::Thinner;

TEST(ThinnerMemory, StaysWithin48BytesPerKeptPointPlusAConstant) {
    // The constant: the unfilled rest of a 512 KiB block, the first table, the block list.
    constexpr std::size_t kConstant = std::size_t{1} << 20;
    std::mt19937_64 random(1);
    // Nearly every point opens a cube of its own: nearly a million kept points, the table doubled eleven times.
    const std::vector<Point> cloud = uniformCloud(random, 1'100'000, 1.0, {0, 0, 0});

    const std::size_t base = gLive;
    std::size_t worst = 0;
    {
        Thinner thinner(0.001);
        for (std::size_t i = 0; i < cloud.size(); ++i) {
            gPeak = gLive;
            thinner.add(cloud[i]);
            const std::size_t used = gPeak - base;
            worst = std::max(worst, used);
            ASSERT_LE(used, 48 * thinner.keptCount() + kConstant) << "after point " << i;
        }
        ASSERT_GT(thinner.keptCount(), 900'000u);
        // The thinner's own account is the allocator's.
        EXPECT_EQ(thinner.capacityBytes(), gLive - base);
        EXPECT_EQ(thinner.peakBytes(), worst);

        // Points that fall in occupied cubes cost nothing lasting.
        const std::size_t held = gLive;
        gPeak = gLive;
        for (std::size_t i = cloud.size(); i-- > 0;)
            thinner.add(cloud[i]);
        EXPECT_EQ(gPeak, held);
        EXPECT_EQ(gLive, held);
    }
    EXPECT_EQ(gLive, base);
}

TEST(ThinnerMemory, ReleasesEverythingWhenOverItsCap) {
    std::mt19937_64 random(2);
    const std::vector<Point> cloud = uniformCloud(random, 100'000, 1.0, {0, 0, 0});
    const std::size_t base = gLive;
    Thinner thinner(0.001, 50'000);
    bool over = false;
    for (const Point& p : cloud)
        over = !thinner.add(p) || over;
    ASSERT_TRUE(over);
    EXPECT_EQ(gLive, base);
}

TEST(ThinToBudgetMemory, HoldsOnePassOfPointsAtATime) {
    // The constant: a thinner's, the estimates' registers (19 x 16 KiB), a group of points.
    constexpr std::size_t kConstant = std::size_t{2} << 20;
    std::mt19937_64 random(3);
    const std::vector<Point> cloud = uniformCloud(random, 400'000, 3.0, {0, 0, 0});
    const quelmar::PointPass pass = [&](const quelmar::PointSink& sink) {
        for (const Point& p : cloud)
            sink(p);
    };
    for (const std::uint64_t budget : {50'000u, 300'000u}) {
        SCOPED_TRACE(budget);
        const std::size_t base = gLive;
        gPeak = gLive;
        const quelmar::ThinningResult result = quelmar::thinToBudget(pass, budget, 1.0);
        ASSERT_GT(result.spacingMetres, 0.0);
        EXPECT_LE(gPeak - base, 48 * budget + kConstant);
    }
}

} // namespace
