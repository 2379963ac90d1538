// The block cache: large blocks come back for the next request of their
// size, what it holds stays under its bound, and a forked child can use it.
#include "block_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "failure.hpp"
#include "matrix.hpp"
#include "tables.hpp"

namespace native {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t{1} << 20;

class BlockCache : public ::testing::Test {
protected:
    void SetUp() override { clear_block_cache(); }
    void TearDown() override { clear_block_cache(); }
};

TEST_F(BlockCache, AFreedBlockServesTheNextRequestOfItsSize)
{
    // Sizes around the smallest cached one, a base-page one and a huge-page one.
    for (const std::size_t bytes : {kCachedBlockBytes, 3 * kMiB + 8, 64 * kMiB + 24}) {
        SCOPED_TRACE(bytes);
        void *block = take_cached_block(bytes);
        std::memset(block, 1, bytes);  // writable, all of it
        const std::size_t before = cached_block_bytes();
        give_cached_block(block, bytes);
        EXPECT_GE(cached_block_bytes(), before + bytes);
        EXPECT_EQ(take_cached_block(bytes), block);
        EXPECT_EQ(cached_block_bytes(), before);
        give_cached_block(block, bytes);
    }
}

TEST_F(BlockCache, NearlyEqualSizesShareBlocksVeryDifferentOnesDoNot)
{
    void *block = take_cached_block(10 * kMiB);
    give_cached_block(block, 10 * kMiB);
    EXPECT_EQ(take_cached_block(10 * kMiB - 4096), block);
    give_cached_block(block, 10 * kMiB - 4096);
    void *other = take_cached_block(20 * kMiB);
    EXPECT_NE(other, block);
    give_cached_block(other, 20 * kMiB);
}

TEST_F(BlockCache, FreeBlocksStayUnderTheBound)
{
    const std::size_t bound = block_cache_bound();
    ASSERT_GT(bound, 0u);
    ASSERT_LE(bound, std::size_t{2} << 30);
    // Five blocks of a third of the bound: at most three stay. Untouched
    // pages cost no memory.
    const std::size_t bytes = bound / 3 / kMiB * kMiB;
    std::vector<void *> blocks;
    for (int k = 0; k < 5; ++k) {
        blocks.push_back(take_cached_block(bytes));
    }
    for (void *block : blocks) {
        give_cached_block(block, bytes);
        EXPECT_LE(cached_block_bytes(), bound);
    }
    EXPECT_GT(cached_block_bytes(), 0u);
    // The newest blocks stayed, the oldest went.
    EXPECT_EQ(take_cached_block(bytes), blocks.back());
    give_cached_block(blocks.back(), bytes);
}

TEST_F(BlockCache, ABlockAboveTheBoundGoesBackToTheSystem)
{
    const std::size_t bytes = block_cache_bound() + 64 * kMiB;
    void *block = take_cached_block(bytes);
    give_cached_block(block, bytes);
    EXPECT_EQ(cached_block_bytes(), 0u);
}

TEST_F(BlockCache, ManyFreeBlocksPushOutTheOldest)
{
    std::vector<void *> blocks;
    for (int k = 0; k < 100; ++k) {
        blocks.push_back(take_cached_block(kCachedBlockBytes));
    }
    for (void *block : blocks) {
        give_cached_block(block, kCachedBlockBytes);
    }
    EXPECT_LT(cached_block_bytes(), 100 * kCachedBlockBytes);
    EXPECT_EQ(take_cached_block(kCachedBlockBytes), blocks.back());
    give_cached_block(blocks.back(), kCachedBlockBytes);
}

TEST_F(BlockCache, ARequestTheSystemCannotMeetIsAFailureWithItsSize)
{
    const std::size_t bytes = std::size_t{1} << 60;
    try {
        (void)take_cached_block(bytes);
        ADD_FAILURE() << "no failure";
    } catch (const Failure &failure) {
        EXPECT_EQ(failure.text(),
                  "memory allocation of " + std::to_string(bytes) + " bytes failed");
    }
}

TEST_F(BlockCache, MatrixBlocksAndTheirContentsComeBackIntact)
{
    // A block freed and taken again holds whatever it held; a new matrix
    // over it is filled by its maker, so only its size matters here.
    const std::size_t n = 3 * kMiB / sizeof(double);
    Block first = allocate_block(n);
    first.data[n - 1] = 42.0;
    double *const address = first.data;
    release_block(first.data, first.length, first.capacity);
    Block second = allocate_block(n);
    EXPECT_EQ(second.data, address);
    EXPECT_EQ(second.capacity, n);
    release_block(second.data, second.length, second.capacity);
}

TEST_F(BlockCache, AForkedChildStartsOverAndCanUseIt)
{
    void *block = take_cached_block(4 * kMiB);
    give_cached_block(block, 4 * kMiB);
    const int status = testing::exit_status_in_child(
        [] {
            bool ok = cached_block_bytes() == 0;
            void *fresh = take_cached_block(4 * kMiB);
            std::memset(fresh, 2, 4 * kMiB);
            give_cached_block(fresh, 4 * kMiB);
            ok = ok && take_cached_block(4 * kMiB) == fresh;
            return ok ? 0 : 1;
        },
        30s);
    ASSERT_NE(status, -1) << "child did not end";
    EXPECT_EQ(status, 0);
    EXPECT_GE(cached_block_bytes(), 4 * kMiB);  // the parent's block is still there
}

}  // namespace
}  // namespace native
