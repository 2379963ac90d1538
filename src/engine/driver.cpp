#include "driver.hpp"

#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

#include "lookup.hpp"
#include "merge.hpp"
#include "progress.hpp"

namespace native {

namespace {

// The kept point rows of every crop row, in the order the per-row steps take
// the lock.
struct ResultList {
    std::mutex lock;
    PointRows rows;
};

// One row-major buffer of every point row in list order; each point row's
// storage goes as soon as its values are taken.
Matrix assemble(PointRows &rows, std::size_t empty_cols)
{
    if (rows.empty()) {
        return Matrix::row_major(Block{}, 0, empty_cols);
    }
    const std::size_t cols = rows.front().size();
    std::size_t values = 0;
    for (const PointRow &row : rows) {
        values += row.size();
    }
    if (values != rows.size() * cols) {
        fail(unexpected_error_text(kShapeErrorDescription));
    }
    Block block = allocate_block(values);
    double *out = block.data;
    for (PointRow &row : rows) {
        std::memcpy(out, row.data(), cols * sizeof(double));
        out += cols;
        PointRow().swap(row);
    }
    return Matrix::row_major(block, rows.size(), cols);
}

// The result list of the indexed path: whole kept lists of row numbers.
struct KeptLists {
    std::mutex lock;
    Vec<PointIndices> lists;
};

// Scanning costs rows x (points + records) key reads; the lookups cost one
// pass over each table and a few allocations, which only tiny tables do not
// repay.
bool lookup_pays(const Matrix &connected_crop_rows, const Matrix &points_in_rows,
                 const Matrix &row_information)
{
    const double scanned =
        static_cast<double>(connected_crop_rows.rows()) *
        static_cast<double>(points_in_rows.rows() + row_information.rows());
    return scanned >= 4096.0;
}

// Lookup builds and the assembly run on the pool like the per-row steps; with
// fewer than two crop rows the calling thread does everything itself.
ParallelFor on_pool(WorkerPool &pool, std::size_t crop_rows)
{
    if (crop_rows < 2) {
        return run_serially;
    }
    return [&pool](std::size_t count, const std::function<void(std::size_t)> &body) {
        Vec<std::uint64_t> indices(count);
        for (std::size_t i = 0; i < count; ++i) {
            indices[i] = i;
        }
        parallel_for_each(pool, indices, [&](std::uint64_t i) { body(i); });
    };
}

// The per-row steps over the lookups: a kept list is the row numbers of its
// points, moved into the result list whole, and the assembly copies each kept
// value once, straight from points_in_rows.
Matrix merge_rows_indexed(WorkerPool &pool, const Matrix &connected_crop_rows,
                          const Matrix &points_in_rows, const Matrix &row_information,
                          double tolerance)
{
    const std::size_t count = connected_crop_rows.rows();
    Vec<std::uint64_t> indices;
    indices.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        indices.push_back(i);
    }
    ProgressBar bar(count);
    bar.set_template(kProgressTemplate);
    // Made before any per-row step runs, read-only while they run.
    const ParallelFor parallel = on_pool(pool, count);
    const MergeLookup lookup = build_merge_lookup(connected_crop_rows, points_in_rows,
                                                  row_information, parallel);
    KeptLists results;
    parallel_for_each(pool, indices, [&](std::uint64_t i) {
        PointIndices kept = merge_row(connected_crop_rows.row(i), lookup, tolerance);
        // Lock order: the result list first, the progress bar's own lock inside.
        std::lock_guard guard(results.lock);
        if (!kept.empty()) {
            results.lists.push_back(std::move(kept));
        }
        bar.advance(1);
    });
    bar.finish("Processing complete");
    return assemble_rows(points_in_rows, results.lists, parallel);
}

}  // namespace

Matrix merge_rows_on_pool(WorkerPool &pool, const Matrix &connected_crop_rows,
                          const Matrix &points_in_rows, const Matrix &row_information,
                          double tolerance, MergePath path)
{
    // The lookups number points with four bytes; larger tables are scanned.
    const bool indexed =
        points_in_rows.rows() < kMaxIndexedPoints &&
        (path == MergePath::indexed ||
         (path == MergePath::automatic &&
          lookup_pays(connected_crop_rows, points_in_rows, row_information)));
    if (indexed) {
        return merge_rows_indexed(pool, connected_crop_rows, points_in_rows,
                                  row_information, tolerance);
    }
    ResultList results;
    const std::size_t count = connected_crop_rows.rows();
    Vec<std::uint64_t> indices;
    indices.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        indices.push_back(i);
    }
    ProgressBar bar(count);
    bar.set_template(kProgressTemplate);
    parallel_for_each(pool, indices, [&](std::uint64_t i) {
        PointRows kept = merge_row(connected_crop_rows.row(i), points_in_rows,
                                   row_information, tolerance);
        // Lock order: the result list first, the progress bar's own lock inside.
        std::lock_guard guard(results.lock);
        results.rows.insert(results.rows.end(), std::make_move_iterator(kept.begin()),
                            std::make_move_iterator(kept.end()));
        bar.advance(1);
    });
    bar.finish("Processing complete");
    return assemble(results.rows, points_in_rows.cols());
}

Matrix multithreaded_merging(const Matrix &connected_crop_rows,
                             const Matrix &points_in_rows,
                             const Matrix &row_information, double tolerance,
                             std::uint64_t num_threads)
{
    WorkerPool &pool = process_pool(num_threads);
    return merge_rows_on_pool(pool, connected_crop_rows, points_in_rows,
                              row_information, tolerance);
}

}  // namespace native
