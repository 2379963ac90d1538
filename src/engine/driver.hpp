// The engine's entry: merges every crop row on the worker pool.
#pragma once

#include <cstdint>

#include "matrix.hpp"

namespace native {

// Returns the surviving point rows as one row-major matrix with the column
// count of points_in_rows; throws Failure when any crop row fails.
Matrix multithreaded_merging(const Matrix &connected_crop_rows, const Matrix &points_in_rows,
                             const Matrix &row_information, double tolerance,
                             std::uint64_t num_threads);

}  // namespace native
