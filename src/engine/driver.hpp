// The engine's entry: merges every crop row on the worker pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "lookup.hpp"
#include "matrix.hpp"
#include "pool.hpp"

namespace native {

// Returns the surviving point rows as one row-major matrix with the column
// count of points_in_rows; throws Failure when any crop row fails. Runs on
// the process-wide pool, which the first call builds with num_threads.
// A points_in_rows made before its values is filled by `fill` on the pool.
Matrix multithreaded_merging(const Matrix &connected_crop_rows,
                             const Matrix &points_in_rows,
                             const Matrix &row_information, double tolerance,
                             std::uint64_t num_threads, const FillRows &fill = {});

// Runs body(k) for every k below `parts`: split over the process-wide pool
// once a call has built it, else on the calling thread. For work that is
// worth a worker per part.
void run_on_process_pool(std::size_t parts,
                         const std::function<void(std::size_t)> &body);

// How the per-row steps find their points and records: by scanning the
// tables, or through lookup structures made once for the call. Both give the
// same rows and the same failures; automatic scans only tiny tables.
enum class MergePath { automatic, scan, indexed };

// The same on a given pool.
Matrix merge_rows_on_pool(WorkerPool &pool, const Matrix &connected_crop_rows,
                          const Matrix &points_in_rows, const Matrix &row_information,
                          double tolerance, MergePath path = MergePath::automatic,
                          const FillRows &fill = {});

}  // namespace native
