#include "driver.hpp"

#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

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

}  // namespace

Matrix merge_rows_on_pool(WorkerPool &pool, const Matrix &connected_crop_rows,
                          const Matrix &points_in_rows, const Matrix &row_information,
                          double tolerance)
{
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
