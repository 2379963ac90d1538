#include "block_cache.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>
#include <new>

#include "failure.hpp"
#include "short_lock.hpp"

namespace native {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// From this size on a block is aligned to huge pages and advised to use
// them: the first touch of a fresh block with base pages costs more than
// filling it.
constexpr std::size_t kHugeBlockBytes = 4 * kHugePage;
constexpr std::size_t kBoundCeiling = std::size_t{2} << 30;
// More free blocks than this push out the oldest; a call frees about ten.
constexpr std::size_t kMaxFreeBlocks = 32;

// The mapped size for a request: eight steps per doubling, so that calls of
// nearly the same size share blocks and no more than an eighth is wasted.
std::size_t mapped_size(std::size_t bytes) noexcept
{
    const std::size_t top = std::bit_floor(bytes);
    std::size_t step = std::max<std::size_t>(top / 8, 4096);
    if (bytes >= kHugeBlockBytes) {
        step = std::max(step, kHugePage);
    }
    if (bytes > ~std::size_t{0} - step) {
        return 0;
    }
    return (bytes + step - 1) / step * step;
}

void *map_block(std::size_t size) noexcept
{
    if (size < kHugeBlockBytes) {
        void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    // Over-map by one huge page and cut the ends, for an aligned start.
    const std::size_t span = size + kHugePage;
    void *p =
        mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        return nullptr;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const auto aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
    if (aligned > start) {
        munmap(p, aligned - start);
    }
    const std::uintptr_t end = start + span;
    if (end > aligned + size) {
        munmap(reinterpret_cast<void *>(aligned + size), end - (aligned + size));
    }
#ifdef MADV_HUGEPAGE
    // Only a hint: its failure changes nothing.
    madvise(reinterpret_cast<void *>(aligned), size, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void *>(aligned);
}

struct FreeBlock {
    void *address;
    std::size_t size;
};

// The free blocks, oldest first. A plain array, so that a forked child can
// start over without touching what a thread of the parent left half-done.
struct Cache {
    std::mutex lock;
    FreeBlock blocks[kMaxFreeBlocks];
    std::size_t count = 0;
    std::size_t bytes = 0;

    // Takes out block k; the caller holds the lock.
    FreeBlock remove(std::size_t k) noexcept
    {
        const FreeBlock block = blocks[k];
        std::copy(blocks + k + 1, blocks + count, blocks + k);
        --count;
        bytes -= block.size;
        return block;
    }
};

// Never destroyed: results may be freed while the process ends.
alignas(Cache) unsigned char cache_storage[sizeof(Cache)];
// The process that the cache's state belongs to; the negated pid while a
// forked child starts it over.
std::atomic<pid_t> cache_owner{0};

// A forked child has only the forking thread, but its copy of the cache may
// be locked or half-changed by a thread of the parent. It starts over and
// forgets the free blocks, whose pages it shares copy-on-write with the
// parent until it exits.
Cache &cache() noexcept
{
    auto *const instance = reinterpret_cast<Cache *>(cache_storage);
    const pid_t self = getpid();
    pid_t owner = cache_owner.load(std::memory_order_acquire);
    if (owner != self) {
        if (owner != -self && cache_owner.compare_exchange_strong(
                                  owner, -self, std::memory_order_acquire)) {
            new (cache_storage) Cache;
            cache_owner.store(self, std::memory_order_release);
        }
        while (cache_owner.load(std::memory_order_acquire) != self) {
            cpu_relax();
        }
    }
    return *instance;
}

}  // namespace

std::size_t block_cache_bound() noexcept
{
    static const std::size_t bound = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page <= 0) {
            return kBoundCeiling;
        }
        const auto physical =
            static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
        return std::min(kBoundCeiling, physical / 8);
    }();
    return bound;
}

void *take_cached_block(std::size_t bytes)
{
    const std::size_t size = mapped_size(bytes);
    if (size == 0) {
        fail_allocation(bytes);
    }
    {
        Cache &c = cache();
        std::lock_guard guard(c.lock);
        // The newest block of the size: its pages are the likeliest in cache.
        for (std::size_t k = c.count; k-- > 0;) {
            if (c.blocks[k].size == size) {
                return c.remove(k).address;
            }
        }
    }
    void *block = map_block(size);
    if (block == nullptr) {
        // Free blocks of other sizes may be what the system misses.
        clear_block_cache();
        block = map_block(size);
    }
    if (block == nullptr) {
        fail_allocation(bytes);
    }
    return block;
}

void give_cached_block(void *block, std::size_t bytes) noexcept
{
    const std::size_t size = mapped_size(bytes);
    const std::size_t bound = block_cache_bound();
    if (size > bound) {
        munmap(block, size);
        return;
    }
    FreeBlock evicted[kMaxFreeBlocks];
    std::size_t evicted_count = 0;
    {
        Cache &c = cache();
        std::lock_guard guard(c.lock);
        while (c.count == kMaxFreeBlocks || c.bytes + size > bound) {
            evicted[evicted_count++] = c.remove(0);
        }
        c.blocks[c.count++] = FreeBlock{block, size};
        c.bytes += size;
    }
    // Unmapping outside the lock: it can take a while for large blocks.
    for (std::size_t k = 0; k < evicted_count; ++k) {
        munmap(evicted[k].address, evicted[k].size);
    }
}

std::size_t cached_block_bytes() noexcept
{
    Cache &c = cache();
    std::lock_guard guard(c.lock);
    return c.bytes;
}

void clear_block_cache() noexcept
{
    FreeBlock taken[kMaxFreeBlocks];
    std::size_t count = 0;
    {
        Cache &c = cache();
        std::lock_guard guard(c.lock);
        count = c.count;
        std::copy(c.blocks, c.blocks + count, taken);
        c.count = 0;
        c.bytes = 0;
    }
    for (std::size_t k = 0; k < count; ++k) {
        munmap(taken[k].address, taken[k].size);
    }
}

}  // namespace native
