#include "driver.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <numeric>
#include <span>
#include <string>
#include <utility>

#include "lookup.hpp"
#include "merge.hpp"
#include "progress.hpp"
#include "short_lock.hpp"

namespace native {

namespace {

// 0 .. count - 1: the index list of a for-each over every crop row.
Vec<std::uint64_t> row_numbers(std::size_t count)
{
    Vec<std::uint64_t> numbers(count);
    std::iota(numbers.begin(), numbers.end(), std::uint64_t{0});
    return numbers;
}

// Runs merge_one(i) for every crop row on the pool and hands the kept lists
// to `keep` under one lock, in the order the per-row steps take it; the bar
// advances under that lock too, and finishes after the last row. The token
// that `keep` gives a kept list goes to `place` with it once the lock is
// given up, for work that the order needs no lock for.
//
// The rows of a piece take the lock together, up to kRowsPerLock at a time
// and in ascending order: a row takes a microsecond where its points are
// few, and a lock taken per row would then keep many workers waiting. A
// failing row first hands over the rows before it.
//
// A `keep` that is one atomic step needs the lock only for a bar that draws:
// the order of those steps is the order of the result, and a hidden bar only
// counts. Without the lock, a worker preempted while holding it keeps no
// other waiting.
constexpr std::size_t kRowsPerLock = 16;

enum class KeepLock { always, when_drawn };

// Takes a batch of kept lists in order and gives each a token for `place`.
template <class Kept, class TokenType>
struct KeepBatch {
    using Token = TokenType;
    std::function<void(std::span<Kept>, Token *)> take;

    void operator()(std::span<Kept> batch, Token *tokens) const { take(batch, tokens); }
};

template <class MergeOne, class Keep, class Place>
void merge_every_row(WorkerPool &pool, std::span<const std::uint64_t> rows,
                     std::size_t wake_length, ProgressBar &bar,
                     const MergeOne &merge_one, const Keep &keep, const Place &place,
                     KeepLock keep_lock = KeepLock::always)
{
    const bool locked = keep_lock == KeepLock::always || bar.visible();
    using Kept = decltype(merge_one(std::uint64_t{0}));
    using Token = typename Keep::Token;
    ShortLock lock;
    parallel_for_pieces(
        pool, rows,
        [&](std::span<const std::uint64_t> piece) {
            std::array<Kept, kRowsPerLock> batch;
            std::array<Token, kRowsPerLock> tokens{};
            std::size_t held = 0;
            const auto keep_batch = [&] {
                keep(std::span<Kept>(batch.data(), held), tokens.data());
                bar.advance(held);
            };
            const auto hand_over = [&] {
                if (locked) {
                    // Lock order: the result list first, the progress bar's
                    // own lock inside.
                    std::lock_guard guard(lock);
                    keep_batch();
                } else {
                    keep_batch();
                }
                for (std::size_t k = 0; k < held; ++k) {
                    place(batch[k], tokens[k]);
                    Kept().swap(batch[k]);
                }
                held = 0;
            };
            try {
                for (const std::uint64_t i : piece) {
                    batch[held++] = merge_one(i);
                    if (held == kRowsPerLock) {
                        hand_over();
                    }
                }
            } catch (...) {
                hand_over();
                throw;
            }
            if (held != 0) {
                hand_over();
            }
        },
        wake_length);
    bar.finish("Processing complete");
}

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

// Waking a sleeping worker takes tens of microseconds; a piece of the loops
// below wakes one only when it holds about this many points' work.
constexpr std::size_t kPointsWorthAWorker = 4096;

// The shortest run of per-row steps worth a worker of its own, for rows that
// each handle about `points_per_row` points.
std::size_t rows_worth_a_worker(std::size_t points_per_row)
{
    const std::size_t points = std::max<std::size_t>(points_per_row, 1);
    return (kPointsWorthAWorker + points - 1) / points;
}

ParallelFor pool_for(WorkerPool &pool, std::size_t wake_length)
{
    return [&pool, wake_length](std::size_t count,
                                const std::function<void(std::size_t)> &body) {
        parallel_for_each(
            pool, row_numbers(count), [&](std::uint64_t i) { body(i); }, wake_length);
    };
}

// Lookup builds run on the pool like the per-row steps; with fewer than two
// crop rows the calling thread does everything itself.
bool lookups_on_pool(std::size_t crop_rows)
{
    return crop_rows >= 2;
}

ParallelFor on_pool(WorkerPool &pool, std::size_t crop_rows, std::size_t wake_length)
{
    if (!lookups_on_pool(crop_rows)) {
        return run_serially;
    }
    return pool_for(pool, wake_length);
}

// The per-row steps over the lookups: a kept list is the row numbers of its
// points, and each kept value is copied once, straight from points_in_rows
// into the result.
Matrix merge_rows_indexed(WorkerPool &pool, const Matrix &connected_crop_rows,
                          const Matrix &points_in_rows, const Matrix &row_information,
                          double tolerance, const FillRows &fill)
{
    const std::size_t count = connected_crop_rows.rows();
    const Vec<std::uint64_t> rows = row_numbers(count);
    ProgressBar bar(count);
    bar.set_template(kProgressTemplate);
    // The grouping passes' pieces are large; a kept list is one crop row's.
    const ParallelFor parallel = on_pool(pool, count, 1);
    const std::size_t row_wake =
        rows_worth_a_worker(points_in_rows.rows() / std::max<std::size_t>(count, 1));
    // Made before any per-row step runs, read-only while they run.
    const MergeLookup lookup =
        build_merge_lookup(connected_crop_rows, points_in_rows, row_information,
                           parallel, kGroupingChunkRows, fill);
    // The result is assembled while the rows run: a kept list takes its
    // place in the result under the lock, in lock order, and is copied there
    // right after, while its points are still in the cache. Room is made for
    // every point a crop row can keep; the rows kept fill the front of it.
    const std::size_t cols = points_in_rows.cols();
    Matrix room = Matrix::row_major(
        allocate_block(most_kept_points(connected_crop_rows, lookup) * cols), 0, cols);
    double *const out = room.block().data;
    std::atomic<std::size_t> kept_rows{0};
    merge_every_row(
        pool, rows, row_wake, bar,
        [&](std::uint64_t i) {
            return merge_row(connected_crop_rows.row(i), lookup, tolerance);
        },
        KeepBatch<PointIndices, std::size_t>{
            [&](std::span<PointIndices> batch, std::size_t *first) {
                // One step for the batch: its rows stay together in the result.
                std::size_t rows = 0;
                for (const PointIndices &kept : batch) {
                    rows += kept.size();
                }
                std::size_t at = kept_rows.fetch_add(rows, std::memory_order_relaxed);
                for (std::size_t k = 0; k < batch.size(); ++k) {
                    first[k] = at;
                    at += batch[k].size();
                }
            }},
        [&](const PointIndices &kept, std::size_t first) {
            copy_kept_rows(points_in_rows, kept, out + first * cols);
        },
        KeepLock::when_drawn);
    // The end of the loop orders memory: every step's count is seen here.
    const std::size_t rows_kept = kept_rows.load(std::memory_order_relaxed);
    if (rows_kept == 0 || cols == 0) {
        return Matrix::row_major(Block{}, rows_kept, cols);
    }
    Block block = std::move(room).release();
    block.length = rows_kept * cols;
    return Matrix::row_major(block, rows_kept, cols);
}

}  // namespace

Matrix merge_rows_on_pool(WorkerPool &pool, const Matrix &connected_crop_rows,
                          const Matrix &points_in_rows, const Matrix &row_information,
                          double tolerance, MergePath path, const FillRows &fill)
{
    // The lookups number points with four bytes; larger tables are scanned.
    const bool indexed =
        points_in_rows.rows() < kMaxIndexedPoints &&
        (path == MergePath::indexed ||
         (path == MergePath::automatic &&
          lookup_pays(connected_crop_rows, points_in_rows, row_information)));
    const std::size_t count = connected_crop_rows.rows();
    // The call's loops follow each other closely.
    const KeepAwake awake(pool);
    // The copy is spread over the pool in any case: the grouping does it as
    // it reads the rows, unless no grouping runs on the pool.
    const bool filled_first = fill && (!indexed || !lookups_on_pool(count));
    if (filled_first) {
        fill_all_rows(points_in_rows.rows(), points_in_rows.cols(), fill,
                      pool_for(pool, 1));
    }
    if (indexed) {
        return merge_rows_indexed(pool, connected_crop_rows, points_in_rows,
                                  row_information, tolerance,
                                  filled_first ? FillRows{} : fill);
    }
    const Vec<std::uint64_t> rows = row_numbers(count);
    ProgressBar bar(count);
    bar.set_template(kProgressTemplate);
    // The kept point rows of every crop row, in the order the per-row steps
    // take the lock.
    PointRows results;
    // Every per-row step reads every point.
    merge_every_row(
        pool, rows, rows_worth_a_worker(points_in_rows.rows()), bar,
        [&](std::uint64_t i) {
            return merge_row(connected_crop_rows.row(i), points_in_rows,
                             row_information, tolerance);
        },
        KeepBatch<PointRows, int>{[&](std::span<PointRows> batch, int *) {
            for (PointRows &kept : batch) {
                results.insert(results.end(), std::make_move_iterator(kept.begin()),
                               std::make_move_iterator(kept.end()));
            }
        }},
        [](const PointRows &, int) {});
    return assemble(results, points_in_rows.cols());
}

void run_on_process_pool(std::size_t parts,
                         const std::function<void(std::size_t)> &body)
{
    WorkerPool *pool = parts > 1 ? built_process_pool() : nullptr;
    if (pool == nullptr) {
        run_serially(parts, body);
        return;
    }
    pool_for(*pool, 1)(parts, body);
}

Matrix multithreaded_merging(const Matrix &connected_crop_rows,
                             const Matrix &points_in_rows,
                             const Matrix &row_information, double tolerance,
                             std::uint64_t num_threads, const FillRows &fill)
{
    WorkerPool &pool = process_pool(num_threads);
    return merge_rows_on_pool(pool, connected_crop_rows, points_in_rows,
                              row_information, tolerance, MergePath::automatic, fill);
}

}  // namespace native
