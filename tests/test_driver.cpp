/*
 * Checks that merging crop rows on a worker pool gives the same rows as calling merge_row for one
 * crop row after another. make_field builds matching crop, point and record tables, plain_loop
 * computes the expected rows from them, and run sends the same tables through a pool. The tests
 * then compare order and memory layout, the shape of empty results, and which failure is reported
 * when several crop rows fail. Most tests make their own pool; the last one uses the process-wide
 * pool and depends on being the first to build it.
 */
#include "driver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "merge.hpp"
#include "tables.hpp"

namespace native {
namespace {

using testing::failure_text;
using testing::filled;
using testing::make_pool;
using testing::Rows;
using testing::rows_of;
using testing::table;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Crop rows r = 0..count-1 as overlapping segments of one tilted line, each
// connected to its neighbours; points of all rows interleaved by x.
struct Field {
    // Eleven columns: the row's own key pair in columns 1 and 2, then the key pairs of its
    // connections from column 3 on, padded with NaN.
    Rows crop_rows;
    // Key pair, x, y, then the extra columns.
    Rows points;
    // The key pair sits in columns 0 and 4, followed by the x and y of the start, end and middle.
    Rows records;
};

// Segment r spans x from 10r - 1 to 10r + 11 on the line y = x / 2, so neighbours share two units:
// row 0 covers -1 to 11 and row 1 covers 9 to 21.
Field make_field(std::size_t count, std::size_t extra_columns = 1)
{
    Field field;
    for (std::size_t r = 0; r < count; ++r) {
        const double key = static_cast<double>(r);
        std::vector<double> crop{0, key, 7};
        // The first and last rows have one neighbour, the others two. An inner row fills 3 + 4 = 7
        // columns and gets 4 NaNs; a field of one row has no connections.
        if (r > 0) {
            crop.insert(crop.end(), {key - 1, 7});
        }
        if (r + 1 < count) {
            crop.insert(crop.end(), {key + 1, 7});
        }
        crop.resize(11, kNaN);
        field.crop_rows.push_back(crop);
        const double start = key * 10 - 1;
        const double end = key * 10 + 11;
        const double middle = (start + end) / 2;
        field.records.push_back(
            {key, 0, 0, 0, 7, start, start / 2, end, end / 2, middle, middle / 2});
    }
    // A running number makes each point distinct, so a swapped or repeated point shows up in a
    // comparison.
    double serial = 0;
    // The step 0.75 is exact in binary, so x gathers no rounding error and the bounds below
    // compare exactly. Row 0 gets 17 points, both ends included.
    for (double x = -1; x <= static_cast<double>(count) * 10 + 11; x += 0.75) {
        for (std::size_t r = 0; r < count; ++r) {
            const double start = static_cast<double>(r) * 10 - 1;
            if (x >= start && x <= start + 12) {
                std::vector<double> point{static_cast<double>(r), 7, x, x / 2};
                for (std::size_t e = 0; e < extra_columns; ++e) {
                    point.push_back(serial++);
                }
                field.points.push_back(point);
            }
        }
    }
    return field;
}

// merge_row over every crop row, concatenated in row order.
Rows plain_loop(const Field &field, double tolerance)
{
    const Matrix crop = table(field.crop_rows);
    const Matrix points = table(field.points);
    const Matrix records = table(field.records);
    Rows out;
    for (std::size_t i = 0; i < crop.rows(); ++i) {
        for (const PointRow &row : merge_row(crop.row(i), points, records, tolerance)) {
            out.emplace_back(row.begin(), row.end());
        }
    }
    return out;
}

// The tables are temporaries that are gone when this returns, so callers read the result after its
// inputs have been destroyed.
Matrix run(WorkerPool &pool, const Field &field, double tolerance)
{
    return merge_rows_on_pool(pool, table(field.crop_rows), table(field.points),
                              table(field.records), tolerance);
}

TEST(ResultOrder, OneWorkerEqualsAPlainLoop)
{
    auto pool = make_pool(1);
    const Field field = make_field(150);
    const Rows expected = plain_loop(field, 0.25);
    // Guards against a comparison of trivially small results.
    ASSERT_GT(expected.size(), 1000u);
    ASSERT_LT(expected.size(), field.points.size());  // some points were thinned
    for (int round = 0; round < 3; ++round) {
        const Matrix result = run(*pool, field, 0.25);
        EXPECT_EQ(result.cols(), 5u);
        // The result is packed row by row: five values from one row to the next, one between
        // columns, starting at the beginning of a block that holds exactly rows * cols values.
        EXPECT_EQ(result.row_stride(), 5);
        EXPECT_EQ(result.col_stride(), 1);
        EXPECT_EQ(result.origin(), 0);
        EXPECT_EQ(result.block().length, result.rows() * result.cols());
        EXPECT_EQ(rows_of(result), expected);
    }
}

TEST(ResultOrder, ManyWorkersKeepEachCropRowTogetherAndInOrder)
{
    const Field field = make_field(300, 2);
    const Rows expected = plain_loop(field, 0.25);
    std::map<double, Rows> expected_by_row;
    for (const auto &row : expected) {
        expected_by_row[row[0]].push_back(row);
    }
    for (const std::size_t workers : {2u, 8u}) {
        auto pool = make_pool(workers);
        const Rows result = rows_of(run(*pool, field, 0.25));
        ASSERT_EQ(result.size(), expected.size());
        // Each crop row's points form one block, in points_in_rows order.
        std::map<double, Rows> by_row;
        // Keys start at 0, so -1 makes the first row open a block.
        double previous = -1;
        for (const auto &row : result) {
            if (row[0] != previous) {
                // Indexing creates an empty entry for a new key. An entry that already has rows
                // means the key came back after another one, so its block was split.
                EXPECT_TRUE(by_row[row[0]].empty())
                    << "crop row " << row[0] << " split";
                previous = row[0];
            }
            by_row[row[0]].push_back(row);
        }
        // Comparing by key leaves open in which order the blocks of different crop rows come.
        EXPECT_EQ(by_row, expected_by_row) << workers;
    }
}

TEST(EmptyResults, HaveTheColumnCountOfThePoints)
{
    auto pool = make_pool(4);
    struct Case {
        const char *name;
        Matrix crop, points, records;
    };
    // In the last case the points carry the key pair (2, 2) while the crop rows ask for (1, 1).
    Case cases[] = {
        {"no crop rows", filled(0, 11, 0), filled(5, 7, 1), filled(0, 11, 0)},
        {"no points", table({{0, 1, 1, kNaN}, {0, 1, 1, kNaN}}), filled(0, 7, 0),
         table({{1, 0, 0, 0, 1}})},
        {"no matching points", table({{0, 1, 1, kNaN}, {0, 1, 1, kNaN}}),
         filled(3, 7, 2), table({{1, 0, 0, 0, 1}})},
    };
    for (Case &c : cases) {
        const Matrix result =
            merge_rows_on_pool(*pool, c.crop, c.points, c.records, 0.25);
        EXPECT_EQ(result.rows(), 0u) << c.name;
        EXPECT_EQ(result.cols(), 7u) << c.name;
        EXPECT_EQ(result.row_stride(), 0) << c.name;
        EXPECT_EQ(result.col_stride(), 0) << c.name;
        EXPECT_EQ(result.block().capacity, 0u) << c.name;
    }
}

TEST(EmptyResults, OneCropRowIsMergedToo)
{
    auto pool = make_pool(4);
    const Field field = make_field(1);
    const Rows expected = plain_loop(field, 0.25);
    EXPECT_EQ(rows_of(run(*pool, field, 0.25)), expected);
    // Without neighbours there is no overlap to thin, so all points remain.
    EXPECT_EQ(expected.size(), field.points.size());
}

// Rows 10, 40 and 70 of 100 fail with different texts; row 10's wins however
// the pieces are timed.
TEST(Failures, LowestFailingRowWins)
{
    auto pool = make_pool(4);
    const std::string missing(kMissingValueText);
    const std::string shape = unexpected_error_text(kShapeErrorDescription);
    // Makes three of the 100 rows fail: one with the missing-value text, two with the shape error.
    const auto field_with = [](std::size_t missing_record,
                               std::size_t with_connection_a,
                               std::size_t with_connection_b) {
        Field field = make_field(100);
        // Five-column records: rows without connections merge, a connection
        // fails with the shape error.
        for (auto &record : field.records) {
            record.resize(5);
        }
        for (std::size_t r = 0; r < 100; ++r) {
            auto &crop = field.crop_rows[r];
            const bool connect = r == with_connection_a || r == with_connection_b;
            std::fill(crop.begin() + 3, crop.end(), kNaN);
            if (connect) {
                // Connects to the next row, as 10 to 11, except that 99 goes back to 98 because
                // there is no row 100.
                crop[3] = static_cast<double>(r == 99 ? r - 1 : r + 1);
                crop[4] = 7;
            }
        }
        field.records[missing_record][4] =
            8;  // the own record's second key no longer matches
        return field;
    };
    struct Case {
        Field field;
        std::string expected;
    };
    // The expected text is in each case the one that row 10 produces.
    Case cases[] = {
        {field_with(10, 40, 70), missing},
        {field_with(70, 10, 40), shape},
        {field_with(40, 10, 70), shape},
    };
    for (Case &c : cases) {
        const Matrix crop = table(c.field.crop_rows);
        const Matrix points = table(c.field.points);
        const Matrix records = table(c.field.records);
        // Repeated because the order in which workers reach the failing rows can differ between
        // runs.
        for (int round = 0; round < 10; ++round) {
            EXPECT_EQ(failure_text([&] {
                          merge_rows_on_pool(*pool, crop, points, records, 0.25);
                      }),
                      c.expected);
        }
    }
}

TEST(ProcessWide, LaterCallsReuseThePool)
{
    const Field field = make_field(40);
    const Rows expected = plain_loop(field, 0.25);
    const Matrix crop = table(field.crop_rows);
    const Matrix points = table(field.points);
    const Matrix records = table(field.records);
    // The first call builds with one worker; later num_threads size nothing.
    for (const std::uint64_t num_threads : {1u, 8u, 0u}) {
        EXPECT_EQ(
            rows_of(multithreaded_merging(crop, points, records, 0.25, num_threads)),
            expected);
    }
    // Holds if this test is the first in the process to build the shared pool; the other tests
    // here take theirs from make_pool.
    EXPECT_EQ(process_pool(0).size(), 1u);
}

}  // namespace
}  // namespace native
