// The engine's two paths on the same fields in one process: the scans
// against the lookups, then the lookups alone on fields of up to 20,000 crop
// rows against copying the inputs and the result once.
//
//   build/native/bench/bench_lookup [--points N] [--threads W] [--quick]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "driver.hpp"
#include "matrix.hpp"
#include "pool.hpp"

namespace {

using native::Matrix;
using native::MergePath;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Field {
    Matrix crop;
    Matrix points;
    Matrix info;
};

// The copy length comes from the vector but the block is sized from rows * cols, so the vector
// must not hold more than rows * cols values. A block with no capacity is skipped, which keeps an
// empty table away from memcpy.
Matrix filled(std::size_t rows, std::size_t cols, const std::vector<double> &values)
{
    native::Block block = native::allocate_block(rows * cols);
    if (block.capacity != 0) {
        std::memcpy(block.data, values.data(), values.size() * sizeof(double));
    }
    return Matrix::row_major(block, rows, cols);
}

// Passes of crop rows laid end to end, each connected to its neighbours on
// the pass (as bench/fields.py makes them); points grouped by crop row.
Field make_field(std::size_t crop_rows, std::size_t points, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    // A pass holds about sqrt(crop_rows) crop rows: 2000 rows give 45 per pass, so 44 full passes
    // and one of 20. The lower bound of 1 keeps the divisions by segments defined.
    const std::size_t segments = std::max<std::size_t>(
        1, static_cast<std::size_t>(std::lround(std::sqrt(crop_rows))));
    std::vector<double> crop, info;
    crop.reserve(crop_rows * 11);
    info.reserve(crop_rows * 11);
    for (std::size_t i = 0; i < crop_rows; ++i) {
        const double lane = static_cast<double>(i / segments);
        const std::size_t s = i % segments;
        // Index of the last segment on this pass, which may be a short one. With 2000 rows, pass
        // 44 starts at row 1980 and has 20 segments, so last is 19 and that segment gets no
        // following neighbour.
        const std::size_t last =
            std::min(segments, crop_rows - (i / segments) * segments) - 1;
        // Each segment is 10 units long plus 1 at either end: segment 0 runs from -1 to 11 and
        // segment 1 from 9 to 21, so neighbours share 2 units.
        const double start = 10.0 * static_cast<double>(s) - 1.0;
        const double end = 10.0 * static_cast<double>(s + 1) + 1.0;
        const double y = 3.0 * lane;
        // Row number, own lane and segment, then up to two neighbour pairs. Neighbours come as
        // whole pairs, so an inner segment fills 7 of the 11 values and the rest become NaN.
        std::vector<double> row = {static_cast<double>(i), lane,
                                   static_cast<double>(s)};
        if (s > 0) {
            row.insert(row.end(), {lane, static_cast<double>(s - 1)});
        }
        if (s < last) {
            row.insert(row.end(), {lane, static_cast<double>(s + 1)});
        }
        row.resize(11, kNaN);
        crop.insert(crop.end(), row.begin(), row.end());
        const double mid = (start + end) * 0.5;
        // Start, end and midpoint all lie on the line y = 3 * lane + 0.01 * x. Columns 5 and 7,
        // the x of start and end, are read back below to place the points.
        info.insert(info.end(),
                    {lane, 0, 0, 0, static_cast<double>(s), start, y + 0.01 * start,
                     end, y + 0.01 * end, mid, y + 0.01 * mid});
    }
    std::vector<std::size_t> owner(points);
    for (auto &o : owner) {
        // Needs at least one crop row whenever points are asked for, because the remainder by zero
        // is undefined.
        o = rng() % crop_rows;
    }
    // Sorting the owners is what groups the points by crop row in the table.
    std::sort(owner.begin(), owner.end());
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> table(points * 6);
    for (std::size_t r = 0; r < points; ++r) {
        const double *c = &crop[owner[r] * 11];
        const double *rec = &info[owner[r] * 11];
        // Points are spread over the whole segment, overlap included, so some lie within a
        // neighbour's extent too.
        const double x = rec[5] + unit(rng) * (rec[7] - rec[5]);
        // The y offset stays within 0.25 of the segment's line, the same figure main passes as the
        // tolerance. Braced initialisers are evaluated left to right, so the draws keep a fixed
        // order for a given seed.
        const double row[] = {
            c[1],      c[2],     x, 3.0 * c[1] + 0.01 * x + (unit(rng) - 0.5) * 0.5,
            unit(rng), unit(rng)};
        std::copy(std::begin(row), std::end(row), &table[r * 6]);
    }
    return {filled(crop_rows, 11, crop), filled(points, 6, table),
            filled(crop_rows, 11, info)};
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
        .count();
}

// Takes the smallest of the repeats, as interruptions can only lengthen a run. Zero repeats would
// return infinity.
template <class F>
double best_seconds(int repeats, F &&run)
{
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

// Kept lists are joined in the order workers take the result lock, so two correct runs can differ
// in row order; sorting makes them comparable. It relies on rows without NaN, which would break
// both the ordering and the equality test.
std::vector<std::vector<double>> sorted_rows(const Matrix &m)
{
    std::vector<std::vector<double>> rows(m.rows());
    for (std::size_t r = 0; r < m.rows(); ++r) {
        rows[r].assign(m.data() + r * m.cols(), m.data() + (r + 1) * m.cols());
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

// One copy of each input and of the result, as the module and its caller
// make them: into new memory (page faults included), and for the bare memory
// traffic into memory that is already mapped.
struct CopyTimes {
    double fresh;
    double warm;
};

CopyTimes copy_seconds(const Field &f, std::size_t result_values)
{
    // The result's copy is timed on the first result_values values of the points table, so that
    // table must hold at least that many.
    const std::vector<std::pair<const double *, std::size_t>> arrays = {
        {f.crop.data(), f.crop.rows() * f.crop.cols()},
        {f.points.data(), f.points.rows() * f.points.cols()},
        {f.info.data(), f.info.rows() * f.info.cols()},
        {f.points.data(), result_values}};
    CopyTimes out{};
    out.fresh = best_seconds(3, [&] {
        for (auto [from, n] : arrays) {
            // The allocation sits inside the timed lambda on purpose, so the cost of obtaining new
            // memory counts towards the fresh time.
            Matrix to = Matrix::row_major(native::allocate_block(n), n == 0 ? 0 : 1, n);
            if (n != 0) {
                std::memcpy(const_cast<double *>(to.data()), from, n * sizeof(double));
            }
        }
    });
    // Filling with zeros writes to the whole buffer before the clock starts, so the warm time has
    // no first-touch page faults in it.
    std::vector<double> sink(f.points.rows() * f.points.cols() + 1, 0.0);
    out.warm = best_seconds(3, [&] {
        for (auto [from, n] : arrays) {
            std::memcpy(sink.data(), from, n * sizeof(double));
        }
    });
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    std::size_t points = 10'000'000;
    std::size_t threads = native::processors_available();
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last fails the i + 1 test and falls through to
        // the usage message and exit status 2.
        if (arg == "--points" && i + 1 < argc) {
            points = std::stoull(argv[++i]);
        } else if (arg == "--threads" && i + 1 < argc) {
            threads = std::stoull(argv[++i]);
        } else if (arg == "--quick") {
            quick = true;
        } else {
            std::fprintf(stderr, "usage: %s [--points N] [--threads W] [--quick]\n",
                         argv[0]);
            return 2;
        }
    }
    native::PoolOptions options;
    options.workers = threads;
    native::PoolBuild build = native::build_worker_pool(std::move(options));
    // The reference points into build, which must therefore outlive every merge below.
    auto &pool = *std::get<std::unique_ptr<native::WorkerPool>>(build);
    std::printf("%zu workers\n\n", pool.size());

    std::printf("scan against lookups, same field, same process\n");
    std::printf("%8s %10s %10s %10s %8s\n", "crop", "points", "scan s", "indexed s",
                "ratio");
    struct Size {
        std::size_t rows;
        std::size_t points;
    };
    const std::vector<Size> side_sizes =
        quick ? std::vector<Size>{{100, 100'000}, {2000, 100'000}}
              : std::vector<Size>{{100, 1'000'000},
                                  {500, 1'000'000},
                                  {2000, 1'000'000},
                                  {2000, points}};
    for (const auto [rows, side_points] : side_sizes) {
        // The row count doubles as the seed, so a given size yields the same field on every run.
        const Field f = make_field(rows, side_points, rows);
        Matrix scan_result, indexed_result;
        // The scan is timed once because it reads about rows x points keys, some 2e9 for 2000 rows
        // and 1,000,000 points. Both calls name their path, so the automatic choice by table size
        // plays no part.
        const double scan = best_seconds(1, [&] {
            scan_result = merge_rows_on_pool(pool, f.crop, f.points, f.info, 0.25,
                                             MergePath::scan);
        });
        const double indexed = best_seconds(3, [&] {
            indexed_result = merge_rows_on_pool(pool, f.crop, f.points, f.info, 0.25,
                                                MergePath::indexed);
        });
        // A mismatch is only printed in the table; the exit status stays 0.
        const bool same = sorted_rows(scan_result) == sorted_rows(indexed_result);
        std::printf("%8zu %10zu %10.3f %10.4f %7.0fx %s\n", rows, side_points, scan,
                    indexed, scan / indexed, same ? "" : "RESULTS DIFFER");
    }

    std::printf("\nlookups alone, against one copy of the inputs and the result\n");
    std::printf("%8s %10s %10s %10s %14s %13s %12s\n", "crop", "points", "kept",
                "indexed s", "ns/(rows+pts)", "/fresh copy", "/warm copy");
    for (std::size_t rows : {100, 1000, 2000, 5000, 20000}) {
        // The sizes ascend, so leaving the loop here drops just the larger fields.
        if (quick && rows > 2000) {
            break;
        }
        const Field f = make_field(rows, points, rows);
        Matrix result;
        const double indexed = best_seconds(3, [&] {
            result = merge_rows_on_pool(pool, f.crop, f.points, f.info, 0.25,
                                        MergePath::indexed);
        });
        const CopyTimes copy = copy_seconds(f, result.rows() * result.cols());
        // Time per input row: 0.05 s for 1000 crop rows and 10,000,000 points prints as 5.00 ns. A
        // copy ratio above 1 means merging took longer than copying.
        std::printf("%8zu %10zu %10zu %10.4f %14.2f %12.2fx %11.2fx\n", rows, points,
                    result.rows(), indexed,
                    indexed * 1e9 / static_cast<double>(rows + points),
                    indexed / copy.fresh, indexed / copy.warm);
    }
    return 0;
}
