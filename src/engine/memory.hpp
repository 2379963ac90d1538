// Allocation that fails like everything else: a failed allocation becomes the
// failure "memory allocation of {} bytes failed" instead of ending the process.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <vector>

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
        void *p = ::operator new(n * sizeof(T), std::align_val_t{alignof(T)}, std::nothrow);
        if (p == nullptr) {
            fail_allocation(n * sizeof(T));
        }
        return static_cast<T *>(p);
    }

    void deallocate(T *p, std::size_t) noexcept
    {
        ::operator delete(p, std::align_val_t{alignof(T)});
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
