// Allocation that fails like everything else: a failed allocation becomes the
// failure "memory allocation of {} bytes failed" instead of ending the process.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "block_cache.hpp"
#include "failure.hpp"

namespace native {

// n values of T, contents unset; blocks of at least `cached_from` bytes come
// from the block cache.
template <class T>
T *allocate_values(std::size_t n, std::size_t cached_from)
{
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
        fail_allocation(std::numeric_limits<std::size_t>::max());
    }
    const std::size_t bytes = n * sizeof(T);
    if (bytes >= cached_from) {
        return static_cast<T *>(take_cached_block(bytes));
    }
    void *p = ::operator new (bytes, std::align_val_t{alignof(T)}, std::nothrow);
    if (p == nullptr) {
        fail_allocation(bytes);
    }
    return static_cast<T *>(p);
}

// Frees what allocate_values gave for the same n and cached_from.
template <class T>
void release_values(T *p, std::size_t n, std::size_t cached_from) noexcept
{
    if (n * sizeof(T) >= cached_from) {
        give_cached_block(p, n * sizeof(T));
        return;
    }
    ::operator delete (p, std::align_val_t{alignof(T)});
}

// The buffers made to be large (matrix blocks, lookup scratch) take the
// cache from kCachedBlockBytes on; any other vector only from this size.
inline constexpr std::size_t kCachedVectorBytes = std::size_t{1} << 20;

template <class T, std::size_t CachedFrom = kCachedVectorBytes>
struct Allocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = Allocator<U, CachedFrom>;
    };

    Allocator() noexcept = default;
    template <class U>
    Allocator(const Allocator<U, CachedFrom> &) noexcept
    {
    }

    T *allocate(std::size_t n) { return allocate_values<T>(n, CachedFrom); }

    void deallocate(T *p, std::size_t n) noexcept { release_values(p, n, CachedFrom); }

    template <class U>
    bool operator==(const Allocator<U, CachedFrom> &) const noexcept
    {
        return true;
    }
};

template <class T>
using Vec = std::vector<T, Allocator<T>>;

// A vector sized by the tables, like a matrix block: cached from kCachedBlockBytes.
template <class T>
using BufferVec = std::vector<T, Allocator<T, kCachedBlockBytes>>;

using Text = std::basic_string<char, std::char_traits<char>, Allocator<char>>;

}  // namespace native
