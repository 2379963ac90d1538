// Large blocks (input copies, lookup scratch, results) are mapped by the
// module itself and kept for the next call when they are freed, so that a
// later call of the same size takes pages that are already faulted in
// instead of having the kernel zero fresh ones and unmap them again.
//
// What the cache holds while nobody uses it stays below a fixed bound: the
// smaller of 2 GiB and an eighth of the physical memory. A freed block that
// does not fit pushes out the oldest ones, or goes back to the system.
//
// A child made by fork starts with an empty cache of its own at its first
// use (the parent's free blocks stay mapped in it, shared copy-on-write).
#pragma once

#include <cstddef>

namespace native {

// Requests of at least this many bytes go through the cache.
inline constexpr std::size_t kCachedBlockBytes = std::size_t{128} << 10;

// The most bytes that free blocks may hold.
std::size_t block_cache_bound() noexcept;

// At least `bytes` (>= kCachedBlockBytes), page-aligned, contents unset;
// fails with "memory allocation of {bytes} bytes failed" when the system has
// no room.
void *take_cached_block(std::size_t bytes);

// Gives back a block from take_cached_block with the same `bytes`.
void give_cached_block(void *block, std::size_t bytes) noexcept;

// Bytes held by free blocks at this moment.
std::size_t cached_block_bytes() noexcept;

// Returns every free block to the system.
void clear_block_cache() noexcept;

}  // namespace native
