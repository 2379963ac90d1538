// The registry of read-only and writable NumPy array borrows that native
// modules of one process share through the `_NATIVE_BORROW_CHECKING_API`
// capsule of NumPy's multiarray module, and the borrowed array built on it.
#pragma once

#include "python.hpp"

#include <cstdint>

namespace native {

// The shared record: six 8-byte fields; other modules rely on nothing else.
struct BorrowRecord {
    std::uint64_t version;
    void *state;
    int (*acquire)(void *state, PyObject *array);
    int (*acquire_mut)(void *state, PyObject *array);
    void (*release)(void *state, PyObject *array);
    void (*release_mut)(void *state, PyObject *array);
};
static_assert(sizeof(BorrowRecord) == 48);

// The record found on the multiarray module, or this module's own one
// published there; fails with "Internal borrow checking API error: ...".
const BorrowRecord &borrow_registry();

// The four pieces of the borrow key, exposed for the conflict rule.
struct BorrowKey {
    std::uintptr_t start;
    std::uintptr_t end;
    std::uintptr_t data;
    std::intptr_t stride_gcd;
    bool operator==(const BorrowKey &) const = default;
};

bool keys_conflict(const BorrowKey &key, const BorrowKey &other);

// One reference to a two-dimensional float64 array plus one read-only borrow
// of it. Ending it releases the borrow first, then the reference.
class BorrowedArray {
public:
    BorrowedArray() noexcept = default;
    BorrowedArray(BorrowedArray &&other) noexcept = default;
    BorrowedArray &operator=(BorrowedArray &&other) noexcept;
    BorrowedArray(const BorrowedArray &) = delete;
    BorrowedArray &operator=(const BorrowedArray &) = delete;
    ~BorrowedArray() { end(); }

    PyObject *get() const noexcept { return array_.get(); }

    // The array argument conversion: the type check, a new reference, the
    // read-only borrow. A refused type check is thrown as ErrorRaised.
    static BorrowedArray convert(PyObject *argument);

private:
    explicit BorrowedArray(PyRef array) noexcept : array_(std::move(array)) {}
    void end() noexcept;

    PyRef array_;
};

}  // namespace native
