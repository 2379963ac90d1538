// Allocation that fails like everything else: a failed allocation becomes the
// failure "memory allocation of {} bytes failed" instead of ending the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "block_cache.hpp"
#include "failure.hpp"

namespace native {

template <class T>
struct Allocator {
    using value_type = T;

    Allocator() noexcept = default;
    template <class U>
    Allocator(const Allocator<U> &) noexcept
    {
    }

    T *allocate(std::size_t n)
    {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            fail_allocation(std::numeric_limits<std::size_t>::max());
        }
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= kCachedBlockBytes) {
            return static_cast<T *>(take_cached_block(bytes));
        }
        void *p = ::operator new (bytes, std::align_val_t{alignof(T)}, std::nothrow);
        if (p == nullptr) {
            fail_allocation(bytes);
        }
        return static_cast<T *>(p);
    }

    void deallocate(T *p, std::size_t n) noexcept
    {
        if (n * sizeof(T) >= kCachedBlockBytes) {
            give_cached_block(p, n * sizeof(T));
            return;
        }
        ::operator delete (p, std::align_val_t{alignof(T)});
    }

    template <class U>
    bool operator==(const Allocator<U> &) const noexcept
    {
        return true;
    }
};

template <class T>
using Vec = std::vector<T, Allocator<T>>;

using Text = std::basic_string<char, std::char_traits<char>, Allocator<char>>;

}  // namespace native
