// The per-row merge: key lookups between the three tables and the connection loop.
#pragma once

#include <cstdint>
#include <limits>

#include "geometry.hpp"
#include "matrix.hpp"

namespace native {

// Float key to unsigned 64-bit with saturation: NaN and negatives give 0,
// 2^64 and above give the maximum, fractions are cut toward zero.
inline std::uint64_t convert_key(double key) noexcept
{
    // The largest double below 2^64.
    constexpr double kLargestBelowTwoTo64 = 18446744073709549568.0;
    // Negated test: NaN lands here too.
    if (!(key >= 0.0)) {
        return 0;
    }
    if (key > kLargestBelowTwoTo64) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(key);
}

PointRows select_row_points(const Matrix &points_in_rows, std::uint64_t first_key,
                            std::uint64_t second_key);

PointRows merge_row(RowView crop_row, const Matrix &points_in_rows,
                    const Matrix &row_information, double tolerance);

}  // namespace native
