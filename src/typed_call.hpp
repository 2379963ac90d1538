// The typed body of the module's function: owned float64 copies of the three
// borrowed arrays, the engine, and the result array.
#pragma once

#include <cstdint>

#include "borrow_registry.hpp"
#include "lookup.hpp"
#include "matrix.hpp"
#include "python.hpp"

namespace native {

// The copy of one borrowed array: one block copy when the array is one dense
// block (its layout and signs kept), else element by element in row-major
// order. Element (i, j) of the copy is what NumPy shows at (i, j).
Matrix matrix_from_array(const BorrowedArray &array);

// A copy whose values may come later: where `fill` is set, the matrix is
// made but unset, and fill(first, last) copies rows [first, last) of the
// array into it, from any thread, while the array stays borrowed.
struct PendingCopy {
    Matrix matrix;
    FillRows fill;
};

// The copy of a C-ordered array is left pending; any other is made here.
PendingCopy pending_copy_of(const BorrowedArray &array);

// Takes the three arrays over and releases them on every path, after the
// copies are freed: row_information first, connected_crop_rows last.
PyRef merge_points_removing_overlap(BorrowedArray &&connected_crop_rows,
                                    BorrowedArray &&points_in_rows,
                                    BorrowedArray &&row_information, double tolerance,
                                    std::uint64_t num_threads);

}  // namespace native
