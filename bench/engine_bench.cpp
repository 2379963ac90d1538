// merge_rows_on_pool on a generated field at 1, 2, 4, 8 and all workers,
// side by side in one run: speed-up over one worker and time per crop row,
// for the lookup path (what a call takes on all but tiny tables) and the
// scanning path.
//
//   bench_engine [crop_rows [points_per_row [tolerance]]]
//
// The lookup path costs about crop_rows x points_per_row; the scanning path
// reads every point for every crop row, crop_rows^2 x points_per_row, so it
// is left out on fields where that passes kMaxScanReads.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <set>
#include <string_view>
#include <vector>

#include "driver.hpp"
#include "pool.hpp"

namespace {

using native::Matrix;

Matrix make_matrix(const std::vector<double> &values, std::size_t cols)
{
    native::Block block = native::allocate_block(values.size());
    std::copy(values.begin(), values.end(), block.data);
    return Matrix::row_major(block, values.size() / cols, cols);
}

struct Field {
    Matrix crop_rows;
    Matrix points;
    Matrix records;
};

// Crop lines 0.75 apart, each cut into segments of 30 units that overlap
// their neighbours by 1.5 units at either end; a crop row is one segment,
// connected to the segments before and after it on its line.
Field make_field(std::size_t crop_rows, std::size_t points_per_row)
{
    constexpr double kSegment = 30.0;
    constexpr double kOverlap = 1.5;
    constexpr double kSpacing = 0.75;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto segments_per_line =
        static_cast<std::size_t>(std::max(1.0, std::round(std::sqrt(crop_rows / 4.0))));
    std::mt19937_64 random(42);
    std::normal_distribution<double> jitter(0.0, 0.03);
    // A slight heading so that neither axis is special.
    const double heading = 0.3;
    const double ux = std::cos(heading), uy = std::sin(heading);
    const double vx = -uy, vy = ux;

    std::vector<double> crop, points, records;
    for (std::size_t r = 0; r < crop_rows; ++r) {
        const std::size_t line = r / segments_per_line;
        const std::size_t segment = r % segments_per_line;
        const double first_key = static_cast<double>(line);
        const double second_key = static_cast<double>(segment);
        crop.insert(crop.end(), {static_cast<double>(r), first_key, second_key});
        if (segment > 0) {
            crop.insert(crop.end(), {first_key, second_key - 1});
        }
        if (segment + 1 < segments_per_line && r + 1 < crop_rows) {
            crop.insert(crop.end(), {first_key, second_key + 1});
        }
        crop.resize((r + 1) * 11, nan);

        const double offset = static_cast<double>(line) * kSpacing;
        const double start = static_cast<double>(segment) * kSegment - kOverlap;
        const double end = start + kSegment + 2 * kOverlap;
        const auto at = [&](double s) {
            return std::pair{s * ux + offset * vx, s * uy + offset * vy};
        };
        const auto [x0, y0] = at(start);
        const auto [x1, y1] = at(end);
        const auto [x2, y2] = at((start + end) / 2);
        records.insert(records.end(),
                       {first_key, 0, 0, 0, second_key, x0, y0, x1, y1, x2, y2});
        for (std::size_t k = 0; k < points_per_row; ++k) {
            const double s = start + (end - start) * (static_cast<double>(k) + 0.5) /
                                         static_cast<double>(points_per_row);
            const auto [x, y] = at(s);
            points.insert(points.end(), {first_key, second_key, x + jitter(random),
                                         y + jitter(random), static_cast<double>(k)});
        }
    }
    return {make_matrix(crop, 11), make_matrix(points, 5), make_matrix(records, 11)};
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
        .count();
}

// Above this many key reads the scanning path takes minutes on one worker.
constexpr double kMaxScanReads = 4e9;

// The table of one path: returns the rows kept with one worker.
std::size_t print_scaling(native::MergePath path, std::string_view name,
                          const Field &field, const std::set<std::size_t> &counts,
                          double tolerance)
{
    std::printf("\n%s path\n", name.data());
    std::printf("%8s %10s %10s %12s %14s %8s\n", "workers", "seconds", "speed-up",
                "efficiency", "ms/crop row", "kept");
    double single = 0;
    std::size_t kept_single = 0;
    for (const std::size_t workers : counts) {
        native::PoolOptions options;
        options.workers = workers;
        auto built = native::build_worker_pool(std::move(options));
        auto &pool = *std::get<std::unique_ptr<native::WorkerPool>>(built);
        double best = std::numeric_limits<double>::infinity();
        std::size_t kept = 0;
        // Best of at least two rounds and a quarter second: the lookup path
        // takes milliseconds on the default field.
        const auto first_round = std::chrono::steady_clock::now();
        for (int round = 0; round < 2 || seconds_since(first_round) < 0.25; ++round) {
            const auto start = std::chrono::steady_clock::now();
            const Matrix result = native::merge_rows_on_pool(
                pool, field.crop_rows, field.points, field.records, tolerance, path);
            best = std::min(best, seconds_since(start));
            kept = result.rows();
        }
        if (workers == 1) {
            single = best;
            kept_single = kept;
        }
        const double speed_up = single / best;
        std::printf("%8zu %10.3f %10.2f %12.2f %14.4f %8zu%s\n", workers, best,
                    speed_up, speed_up / static_cast<double>(workers),
                    best * 1e3 / static_cast<double>(field.crop_rows.rows()), kept,
                    kept == kept_single ? "" : "  (differs from 1 worker!)");
    }
    return kept_single;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::size_t crop_rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
    const std::size_t points_per_row =
        argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
    const double tolerance = argc > 3 ? std::strtod(argv[3], nullptr) : 0.25;
    const Field field = make_field(crop_rows, points_per_row);
    const std::size_t all = native::processors_available();
    std::set<std::size_t> counts{1, all};
    for (const std::size_t workers : {2, 4, 8}) {
        if (workers <= all) {
            counts.insert(workers);
        }
    }

    std::printf("field: %zu crop rows, %zu points, %zu processors available\n",
                field.crop_rows.rows(), field.points.rows(), all);
    const std::size_t indexed =
        print_scaling(native::MergePath::indexed, "lookup", field, counts, tolerance);
    const double scan_reads = static_cast<double>(field.crop_rows.rows()) *
                              static_cast<double>(field.points.rows());
    if (scan_reads > kMaxScanReads) {
        std::printf("\nscanning path left out: %.3g key reads\n", scan_reads);
        return 0;
    }
    const std::size_t scanned =
        print_scaling(native::MergePath::scan, "scanning", field, counts, tolerance);
    if (scanned != indexed) {
        std::printf("the paths kept different row counts: %zu and %zu\n", indexed,
                    scanned);
        return 1;
    }
    return 0;
}
