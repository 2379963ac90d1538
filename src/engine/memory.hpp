// Allocation that fails like everything else: a failed allocation becomes the
// failure "memory allocation of {} bytes failed" instead of ending the process.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "failure.hpp"

namespace native {

// Large blocks (input copies, the result, lookup scratch) are filled once
// right after allocation; with base pages the page faults of that first
// touch cost more than the copy itself. Asking for transparent huge pages on
// the block's aligned inside, as NumPy does, cuts them ~500-fold; the advice
// is only a hint and its failure changes nothing.
inline void advise_huge_pages(void *p, std::size_t bytes) noexcept
{
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
    const auto first = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(huge - 1);
    if (bytes >= 4 * huge && last > first) {
        madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
    }
#else
    (void)p;
    (void)bytes;
#endif
}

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
        void *p =
            ::operator new (n * sizeof(T), std::align_val_t{alignof(T)}, std::nothrow);
        if (p == nullptr) {
            fail_allocation(n * sizeof(T));
        }
        advise_huge_pages(p, n * sizeof(T));
        return static_cast<T *>(p);
    }

    void deallocate(T *p, std::size_t) noexcept
    {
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
