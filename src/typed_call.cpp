#include "typed_call.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver.hpp"
#include "numpy_access.hpp"
#include "result_array.hpp"

namespace native {

namespace {

// Borrowed look at an array's memory. Strides are in bytes and may be negative, so `data` need not
// be the lowest address.
struct ArrayView {
    const char *data;  // element (0, 0)
    std::size_t rows;
    std::size_t cols;
    std::ptrdiff_t row_bytes;
    std::ptrdiff_t col_bytes;
};

std::size_t magnitude(std::ptrdiff_t stride)
{
    return static_cast<std::size_t>(stride < 0 ? -stride : stride);
}

// One dense block: every element of the block belongs to the array once.
bool is_dense_block(std::size_t rows, std::size_t cols, std::ptrdiff_t row_stride,
                    std::ptrdiff_t col_stride)
{
    // An empty array has no elements to misplace, but it still passes only with strides that one
    // of the tests here accepts.
    const bool empty = rows == 0 || cols == 0;
    if (empty ? (row_stride == 0 && col_stride == 0)
              : (row_stride == static_cast<std::ptrdiff_t>(cols) && col_stride == 1)) {
        return true;
    }
    // Puts the axis with the smaller step first; it must have step 1 and the other must step over
    // its whole length. Column-major 3 x 2 has strides 1 and 3: first length 3, second stride 3,
    // dense. Every second column of a 3 x 4 table has strides 4 and 2: first stride 2, not dense.
    // An axis of length 1 is never stepped along, so its stride is ignored.
    const bool rows_first = magnitude(row_stride) <= magnitude(col_stride);
    const std::size_t first_length = rows_first ? rows : cols;
    const std::size_t first_stride = magnitude(rows_first ? row_stride : col_stride);
    const std::size_t second_length = rows_first ? cols : rows;
    const std::size_t second_stride = magnitude(rows_first ? col_stride : row_stride);
    return (first_length == 1 || first_stride == 1) &&
           (second_length == 1 || second_stride == first_length);
}

// Row-major, each element read at its own byte address: also right for byte
// strides that are no multiple of 8 and for unaligned data. Large copies are
// split in parts over the workers; the input stays borrowed read-only, and
// the interpreter lock held, while they copy.
Matrix copy_by_elements(const ArrayView &view)
{
    Block block = allocate_block(view.rows * view.cols);
    const auto copy_rows = [&](std::size_t first, std::size_t last) {
        double *out = block.data + first * view.cols;
        for (std::size_t i = first; i < last; ++i) {
            const char *row =
                view.data + static_cast<std::ptrdiff_t>(i) * view.row_bytes;
            for (std::size_t j = 0; j < view.cols; ++j) {
                std::memcpy(out++,
                            row + static_cast<std::ptrdiff_t>(j) * view.col_bytes,
                            sizeof(double));
            }
        }
    };
    fill_all_rows(view.rows, view.cols, copy_rows, run_on_process_pool);
    return Matrix::row_major(block, view.rows, view.cols);
}

// Rows [first, last) of `cols` values each, for data whose rows follow each
// other in memory: one block copy, lowest address first.
FillRows block_copy(const char *from, double *to, std::size_t cols)
{
    return [from, to, cols](std::size_t first, std::size_t last) {
        if (last > first) {
            std::memcpy(to + first * cols, from + first * cols * sizeof(double),
                        (last - first) * cols * sizeof(double));
        }
    };
}

ArrayView view_of(const BorrowedArray &array)
{
    const PyArrayObject_fields *fields = array_fields(array.get());
    if (fields->nd != 2) {
        fail("the array was converted with 2 dimensions, but NumPy now reports " +
             std::to_string(fields->nd) +
             "\nthis is a fault of the _native module; please report it");
    }
    return ArrayView{fields->data, static_cast<std::size_t>(fields->dimensions[0]),
                     static_cast<std::size_t>(fields->dimensions[1]),
                     fields->strides[0], fields->strides[1]};
}

Matrix matrix_from_view(const ArrayView &view)
{
    constexpr auto size = static_cast<std::ptrdiff_t>(sizeof(double));
    if (view.row_bytes % size != 0 || view.col_bytes % size != 0) {
        return copy_by_elements(view);
    }
    const std::ptrdiff_t row_stride = view.row_bytes / size;
    const std::ptrdiff_t col_stride = view.col_bytes / size;
    if (!is_dense_block(view.rows, view.cols, row_stride, col_stride)) {
        return copy_by_elements(view);
    }
    const std::size_t n = view.rows * view.cols;
    std::ptrdiff_t origin = 0;
    if (row_stride < 0 && view.rows > 1) {
        origin += static_cast<std::ptrdiff_t>(view.rows - 1) * -row_stride;
    }
    if (col_stride < 0 && view.cols > 1) {
        origin += static_cast<std::ptrdiff_t>(view.cols - 1) * -col_stride;
    }
    Block block = allocate_block(n);
    // Still one copy of the block, in parts of its elements.
    fill_all_rows(n, 1, block_copy(view.data - origin * size, block.data, 1),
                  run_on_process_pool);
    return Matrix(block, origin, view.rows, view.cols, row_stride, col_stride);
}

}  // namespace

Matrix matrix_from_array(const BorrowedArray &array)
{
    return matrix_from_view(view_of(array));
}

PendingCopy pending_copy_of(const BorrowedArray &array)
{
    const ArrayView view = view_of(array);
    constexpr auto size = static_cast<std::ptrdiff_t>(sizeof(double));
    const auto row_bytes = static_cast<std::ptrdiff_t>(view.cols) * size;
    if (view.rows == 0 || view.cols == 0 || view.row_bytes != row_bytes ||
        view.col_bytes != size) {
        return {matrix_from_view(view), {}};
    }
    // Rows in order, each one run of bytes: a range of rows is one block copy.
    const Block block = allocate_block(view.rows * view.cols);
    return {Matrix::row_major(block, view.rows, view.cols),
            block_copy(view.data, block.data, view.cols)};
}

PyRef merge_points_removing_overlap(BorrowedArray &&connected_crop_rows,
                                    BorrowedArray &&points_in_rows,
                                    BorrowedArray &&row_information, double tolerance,
                                    std::uint64_t num_threads)
{
    // Declaration order is the clean-up order: copies newest first, then the
    // borrows from row_information back to connected_crop_rows.
    const BorrowedArray array0 = std::move(connected_crop_rows);
    const BorrowedArray array1 = std::move(points_in_rows);
    const BorrowedArray array2 = std::move(row_information);
    const Matrix copy0 = matrix_from_array(array0);
    // The engine copies points_in_rows as it first reads it.
    const PendingCopy copy1 = pending_copy_of(array1);
    const Matrix copy2 = matrix_from_array(array2);
    // The interpreter lock stays held: the workers never touch the interpreter.
    Matrix result = multithreaded_merging(copy0, copy1.matrix, copy2, tolerance,
                                          num_threads, copy1.fill);
    return array_from_matrix(std::move(result));
}

}  // namespace native
