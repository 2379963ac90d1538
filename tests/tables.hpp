// Small float64 tables for the engine tests.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "matrix.hpp"

namespace native::testing {

using Rows = std::vector<std::vector<double>>;

// A row-major matrix of `rows`; every row must have `cols` values.
inline Matrix table(const Rows &rows, std::size_t cols)
{
    Block block = allocate_block(rows.size() * cols);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (std::size_t j = 0; j < cols; ++j) {
            block.data[i * cols + j] = rows[i].at(j);
        }
    }
    return Matrix::row_major(block, rows.size(), cols);
}

inline Matrix table(const Rows &rows)
{
    return table(rows, rows.empty() ? 0 : rows[0].size());
}

// `rows` x `cols` copies of `value`.
inline Matrix filled(std::size_t rows, std::size_t cols, double value)
{
    return table(Rows(rows, std::vector<double>(cols, value)), cols);
}

// The matrix's rows as plain vectors, for comparisons.
inline Rows rows_of(const Matrix &m)
{
    Rows out(m.rows(), std::vector<double>(m.cols()));
    for (std::size_t i = 0; i < m.rows(); ++i) {
        for (std::size_t j = 0; j < m.cols(); ++j) {
            out[i][j] = m(i, j);
        }
    }
    return out;
}

}  // namespace native::testing
