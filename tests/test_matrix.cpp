/*
 * Checks how a Matrix maps (i, j) onto a flat block of doubles through an origin and two signed
 * strides, and who holds the block after a move or release. Blocks are filled with their own
 * offsets, so a value read back names the slot that was reached. Bad indices must throw Failure,
 * and empty shapes must report zero strides.
 */
#include "matrix.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace native {
namespace {

Matrix iota_matrix(std::size_t rows, std::size_t cols)
{
    // Slot k holds the value k, so element (i, j) reads i * cols + j; in a 3 by 4 matrix (2, 3)
    // gives 2 * 4 + 3 = 11.
    Block block = allocate_block(rows * cols);
    std::iota(block.data, block.data + rows * cols, 0.0);
    return Matrix::row_major(block, rows, cols);
}

TEST(Matrix, RowMajorIndexingAndRows)
{
    const Matrix m = iota_matrix(3, 4);
    EXPECT_EQ(m.row_stride(), 4);
    EXPECT_EQ(m.col_stride(), 1);
    EXPECT_EQ(m(2, 3), 11.0);
    const RowView row = m.row(1);
    ASSERT_EQ(row.size(), 4u);
    EXPECT_EQ(row[0], 4.0);
    EXPECT_EQ(row[3], 7.0);
}

TEST(Matrix, SignedStridesAndOrigin)
{
    // A column-major copy with its row axis reversed: element (0, 0) is the
    // last row of the first column.
    Block block = allocate_block(6);
    std::iota(block.data, block.data + 6, 0.0);
    // With origin 2, row step -1 and column step 3, element (i, j) sits at 2 - i + 3 * j, so (1,
    // 1) reads slot 4.
    const Matrix m(block, 2, 3, 2, -1, 3);
    EXPECT_EQ(m(0, 0), 2.0);
    EXPECT_EQ(m(2, 0), 0.0);
    EXPECT_EQ(m(0, 1), 5.0);
    EXPECT_EQ(m.row(1)[1], 4.0);
}

TEST(Matrix, EmptyAllocatesNothing)
{
    const Matrix m = Matrix::row_major(allocate_block(0), 0, 7);
    EXPECT_EQ(m.block().capacity, 0u);
    EXPECT_NE(m.block().data, nullptr);
    EXPECT_EQ(m.rows(), 0u);
    EXPECT_EQ(m.cols(), 7u);
    EXPECT_EQ(m.row_stride(), 0);
    EXPECT_EQ(m.col_stride(), 0);
}

TEST(Matrix, OutOfBoundsIndexFails)
{
    const Matrix m = iota_matrix(2, 2);
    for (auto [i, j] : {std::pair{2u, 0u}, std::pair{0u, 2u}}) {
        try {
            (void)m(i, j);
            FAIL() << "no failure for (" << i << ", " << j << ")";
        } catch (const Failure &failure) {
            EXPECT_EQ(failure.text(), kIndexOutOfBoundsText);
        }
    }
    EXPECT_THROW((void)m.row(2), Failure);
    EXPECT_THROW((void)m.row(0)[2], Failure);
}

TEST(Matrix, ReleaseHandsTheBlockOver)
{
    Matrix m = iota_matrix(2, 3);
    const double *data = m.data();
    const Block block = std::move(m).release();
    EXPECT_EQ(block.data, data);
    EXPECT_EQ(block.length, 6u);
    EXPECT_EQ(m.block().capacity, 0u);
    // The matrix gave up the block in release(), so the test now owns it and has to free it
    // itself.
    release_block(block.data, block.length, block.capacity);
}

TEST(Matrix, RowViewsFollowNegativeColumnStrides)
{
    // Row-major block, columns reversed: element (0, 0) is the end of row 0.
    Block block = allocate_block(6);
    std::iota(block.data, block.data + 6, 0.0);
    // Element (i, j) sits at 2 + 3 * i - j, so row 1 starts at slot 5 and runs down to slot 3.
    const Matrix m(block, 2, 2, 3, 3, -1);
    const RowView row = m.row(1);
    ASSERT_EQ(row.size(), 3u);
    EXPECT_EQ(row[0], 5.0);
    EXPECT_EQ(row[2], 3.0);
    EXPECT_EQ(m(0, 2), 0.0);
}

TEST(Matrix, MoveLeavesAnEmptyMatrix)
{
    Matrix a = iota_matrix(2, 3);
    const double *data = a.data();
    Matrix b = std::move(a);
    EXPECT_EQ(b.data(), data);
    EXPECT_EQ(b(1, 2), 5.0);
    EXPECT_EQ(a.rows(), 0u);
    EXPECT_EQ(a.block().capacity, 0u);
    a = std::move(b);
    EXPECT_EQ(a(1, 0), 3.0);
}

TEST(Matrix, RowMajorWithoutColumnsHasZeroStrides)
{
    const Matrix m = Matrix::row_major(allocate_block(0), 4, 0);
    EXPECT_EQ(m.rows(), 4u);
    EXPECT_EQ(m.row_stride(), 0);
    EXPECT_EQ(m.col_stride(), 0);
    EXPECT_EQ(m.row(3).size(), 0u);
}

}  // namespace
}  // namespace native
