// A lock for critical sections of a few hundred nanoseconds that many
// threads take in a burst, like the result list's. A waiter spins briefly,
// since the holder is about to leave, and sleeps only when that fails; the
// unlock makes a system call only when someone sleeps.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace native {

inline void cpu_relax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__powerpc64__)
    __asm__ __volatile__("or 27,27,27" ::: "memory");  // low thread priority hint
#elif defined(__aarch64__)
    __asm__ __volatile__("yield" ::: "memory");
#endif
}

// Sleeps while `word` holds `value`; may return early.
inline void futex_wait(std::atomic<std::uint32_t> &word, std::uint32_t value) noexcept
{
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAIT_PRIVATE,
            value, nullptr, nullptr, 0);
}

// Wakes up to `count` threads sleeping on `word`.
inline void futex_wake(std::atomic<std::uint32_t> &word, int count) noexcept
{
    syscall(SYS_futex, reinterpret_cast<std::uint32_t *>(&word), FUTEX_WAKE_PRIVATE,
            count, nullptr, nullptr, 0);
}

class ShortLock {
public:
    void lock() noexcept
    {
        std::uint32_t expected = kFree;
        if (state_.compare_exchange_strong(expected, kHeld,
                                           std::memory_order_acquire)) {
            return;
        }
        for (int spin = 0; spin < kSpins; ++spin) {
            cpu_relax();
            expected = kFree;
            if (state_.load(std::memory_order_relaxed) == kFree &&
                state_.compare_exchange_weak(expected, kHeld,
                                             std::memory_order_acquire)) {
                return;
            }
        }
        // Marked as contended from here on, so that the unlock wakes us.
        while (state_.exchange(kContended, std::memory_order_acquire) != kFree) {
            futex_wait(state_, kContended);
        }
    }

    void unlock() noexcept
    {
        if (state_.exchange(kFree, std::memory_order_release) == kContended) {
            futex_wake(state_, 1);
        }
    }

private:
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kHeld = 1;
    static constexpr std::uint32_t kContended = 2;
    // About 5 microseconds, many times the critical sections it serves.
    static constexpr int kSpins = 200;

    std::atomic<std::uint32_t> state_{kFree};
};

}  // namespace native
