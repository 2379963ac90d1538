// The float64 matrix: an owned block of doubles viewed as rows x columns with
// signed element strides. Indexed by (row, column) only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "failure.hpp"
#include "memory.hpp"

namespace native {

// An owned block of doubles. Capacity 0 means nothing is allocated; the
// address is then a non-null placeholder that is never dereferenced.
struct Block {
    double *data = placeholder();
    std::size_t length = 0;
    std::size_t capacity = 0;

    static double *placeholder() noexcept
    {
        return reinterpret_cast<double *>(alignof(double));
    }
};

// Room for exactly `n` doubles (nothing when n is 0), contents unset.
inline Block allocate_block(std::size_t n)
{
    if (n == 0) {
        return {};
    }
    return {allocate_values<double>(n, kCachedBlockBytes), n, n};
}

// Frees a block made by allocate_block; safe on the placeholder.
inline void release_block(double *data, std::size_t /*length*/,
                          std::size_t capacity) noexcept
{
    if (capacity != 0) {
        release_values(data, capacity, kCachedBlockBytes);
    }
}

// A read-only view of one matrix row, in column order.
class RowView {
public:
    RowView(const double *first, std::size_t length, std::ptrdiff_t stride) noexcept
        : first_(first), length_(length), stride_(stride)
    {
    }

    std::size_t size() const noexcept { return length_; }

    double operator[](std::size_t j) const
    {
        if (j >= length_) {
            fail(std::string(kIndexOutOfBoundsText));
        }
        return first_[static_cast<std::ptrdiff_t>(j) * stride_];
    }

private:
    const double *first_;
    std::size_t length_;
    std::ptrdiff_t stride_;
};

class Matrix {
public:
    Matrix() noexcept = default;

    // Takes `block` over; element (i, j) lies at
    // block.data + origin + i * row_stride + j * col_stride.
    Matrix(Block block, std::ptrdiff_t origin, std::size_t rows, std::size_t cols,
           std::ptrdiff_t row_stride, std::ptrdiff_t col_stride) noexcept
        : block_(block),
          origin_(origin),
          rows_(rows),
          cols_(cols),
          row_stride_(row_stride),
          col_stride_(col_stride)
    {
    }

    // A row-major matrix over `block`: strides (cols, 1), or (0, 0) when empty.
    static Matrix row_major(Block block, std::size_t rows, std::size_t cols) noexcept
    {
        const bool empty = rows == 0 || cols == 0;
        return Matrix(block, 0, rows, cols,
                      empty ? 0 : static_cast<std::ptrdiff_t>(cols), empty ? 0 : 1);
    }

    Matrix(Matrix &&other) noexcept { swap(other); }
    Matrix &operator=(Matrix &&other) noexcept
    {
        Matrix(std::move(other)).swap(*this);
        return *this;
    }
    Matrix(const Matrix &) = delete;
    Matrix &operator=(const Matrix &) = delete;
    ~Matrix() { release_block(block_.data, block_.length, block_.capacity); }

    std::size_t rows() const noexcept { return rows_; }
    std::size_t cols() const noexcept { return cols_; }
    std::ptrdiff_t row_stride() const noexcept { return row_stride_; }
    std::ptrdiff_t col_stride() const noexcept { return col_stride_; }
    std::ptrdiff_t origin() const noexcept { return origin_; }
    const Block &block() const noexcept { return block_; }

    // Address of element (0, 0).
    const double *data() const noexcept { return block_.data + origin_; }

    double operator()(std::size_t i, std::size_t j) const
    {
        if (i >= rows_ || j >= cols_) {
            fail(std::string(kIndexOutOfBoundsText));
        }
        return data()[static_cast<std::ptrdiff_t>(i) * row_stride_ +
                      static_cast<std::ptrdiff_t>(j) * col_stride_];
    }

    RowView row(std::size_t i) const
    {
        if (i >= rows_) {
            fail(std::string(kIndexOutOfBoundsText));
        }
        return RowView(data() + static_cast<std::ptrdiff_t>(i) * row_stride_, cols_,
                       col_stride_);
    }

    // Hands the block over to the caller; the matrix is left empty.
    Block release() &&noexcept
    {
        Block out = std::exchange(block_, Block{});
        Matrix().swap(*this);
        return out;
    }

private:
    void swap(Matrix &other) noexcept
    {
        std::swap(block_, other.block_);
        std::swap(origin_, other.origin_);
        std::swap(rows_, other.rows_);
        std::swap(cols_, other.cols_);
        std::swap(row_stride_, other.row_stride_);
        std::swap(col_stride_, other.col_stride_);
    }

    Block block_;
    std::ptrdiff_t origin_ = 0;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::ptrdiff_t row_stride_ = 0;
    std::ptrdiff_t col_stride_ = 0;
};

}  // namespace native
