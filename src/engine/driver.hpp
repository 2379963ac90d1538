// The engine's entry: merges every crop row on the worker pool.
#pragma once

#include <cstdint>

#include "matrix.hpp"
#include "pool.hpp"

namespace native {

// Returns the surviving point rows as one row-major matrix with the column
// count of points_in_rows; throws Failure when any crop row fails. Runs on
// the process-wide pool, which the first call builds with num_threads.
Matrix multithreaded_merging(const Matrix &connected_crop_rows,
                             const Matrix &points_in_rows,
                             const Matrix &row_information, double tolerance,
                             std::uint64_t num_threads);

// The same on a given pool.
Matrix merge_rows_on_pool(WorkerPool &pool, const Matrix &connected_crop_rows,
                          const Matrix &points_in_rows, const Matrix &row_information,
                          double tolerance);

}  // namespace native
