// The per-row merge: key lookups between the three tables and the connection loop.
#pragma once

#include <cstdint>

#include "geometry.hpp"
#include "matrix.hpp"

namespace native {

// Float key to unsigned 64-bit with saturation: NaN and negatives give 0,
// 2^64 and above give the maximum, fractions are cut toward zero.
std::uint64_t convert_key(double key) noexcept;

PointRows select_row_points(const Matrix &points_in_rows, std::uint64_t first_key,
                            std::uint64_t second_key);

PointRows merge_row(RowView crop_row, const Matrix &points_in_rows,
                    const Matrix &row_information, double tolerance);

}  // namespace native
