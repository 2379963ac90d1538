// The lookup structures against plain scans written from the row merge's
// rules: same rows, same first record, same failure text, for every shape.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver.hpp"
#include "failure.hpp"
#include "lookup.hpp"
#include "matrix.hpp"
#include "merge.hpp"
#include "pool.hpp"
#include "tables.hpp"

namespace native {
namespace {

using testing::make_pool;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const std::string kIndexText(kIndexOutOfBoundsText);
const std::string kMissingText(kMissingValueText);

// Row-major, or column-major to exercise strides other than (cols, 1).
Matrix make_matrix(std::size_t rows, std::size_t cols,
                   const std::vector<double> &values, bool column_major = false)
{
    // The input is row-major whatever layout is asked for, so one literal serves both. For a 2 x 3
    // table, element (0, 1) is read from values[1] and goes to data[1] row-major or to data[1 * 2
    // + 0] = data[2] column-major.
    Block block = allocate_block(rows * cols);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < cols; ++j) {
            block.data[column_major ? j * rows + i : i * cols + j] =
                values[i * cols + j];
        }
    }
    // Column-major means stepping 1 between rows and `rows` between columns. An empty table takes
    // the row-major form even when column-major was asked for.
    if (column_major && rows * cols != 0) {
        return Matrix(block, 0, rows, cols, 1, static_cast<std::ptrdiff_t>(rows));
    }
    return Matrix::row_major(block, rows, cols);
}

// A lookup's answer: row numbers, or the failure text it ended with.
struct Outcome {
    std::vector<std::size_t> rows;
    std::optional<std::string> failure;

    // Both members take part, so a failure never equals an empty list of rows, and two failures
    // are equal only if their texts are.
    bool operator==(const Outcome &) const = default;
};

// Lets a failed EXPECT_EQ print the two answers instead of raw bytes. When there is a failure text
// the rows are left out, as failed() leaves them empty.
std::ostream &operator<<(std::ostream &out, const Outcome &o)
{
    if (o.failure) {
        return out << "failure '" << *o.failure << "'";
    }
    out << "rows {";
    for (std::size_t r : o.rows) {
        out << ' ' << r;
    }
    return out << " }";
}

Outcome rows_of(std::vector<std::size_t> rows)
{
    return {std::move(rows), std::nullopt};
}
Outcome failed(const std::string &text)
{
    return {{}, text};
}

template <class F>
Outcome outcome_of(F &&lookup)
{
    try {
        // Only Failure becomes an answer that can be compared. Any other exception passes through
        // to the test framework and fails the test.
        return rows_of(lookup());
    } catch (const Failure &f) {
        return failed(f.text());
    }
}

// The failure reports of expected failures would drown the test log.
class QuietStderr {
public:
    // Descriptor 2 is duplicated before it is replaced, as the copy is the only way back. After
    // dup2 the extra descriptor for /dev/null can be closed, since descriptor 2 refers to the same
    // open file. The change holds for the whole process, so output of the worker threads is
    // silenced too.
    QuietStderr() : saved_(dup(2))
    {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    // Runs on every way out of the scope, including the early return of a failed ASSERT, so later
    // tests get their stderr back.
    ~QuietStderr()
    {
        dup2(saved_, 2);
        close(saved_);
    }

private:
    int saved_;
};

// ---- Reference scans, one step at a time as the row merge describes them.

std::uint64_t reference_key(double v)
{
    // The range checks come before the cast because converting a NaN, a number at or below -1 or
    // one of 2^64 and more to uint64 is undefined. So -5.5 and NaN give 0, 2.999 gives 2, and
    // -0.0, which is not below 0.0, passes the check and still gives 0.
    if (std::isnan(v) || v < 0.0) {
        return 0;
    }
    if (v >= 18446744073709551616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(std::trunc(v));
}

Outcome reference_select(const Matrix &points, std::uint64_t first,
                         std::uint64_t second)
{
    // The order of the checks decides the answer for odd shapes: no rows is an empty result even
    // when there are no columns either, while rows without a column are an index failure.
    if (points.rows() == 0) {
        return rows_of({});
    }
    if (points.cols() == 0) {
        return failed(kIndexText);
    }
    std::vector<std::size_t> rows;
    for (std::size_t r = 0; r < points.rows(); ++r) {
        if (reference_key(points(r, 0)) != first) {
            continue;
        }
        // The second column is needed only once a first key matches. With the single column {0, 1,
        // 2}, asking for first key 1 fails at row 1, but asking for 3 gives an empty list.
        if (points.cols() == 1) {
            return failed(kIndexText);
        }
        if (reference_key(points(r, 1)) == second) {
            rows.push_back(r);
        }
    }
    return rows_of(rows);
}

Outcome reference_own(const Matrix &info, std::uint64_t first, std::uint64_t second)
{
    // The width is checked inside the loop, so a table without rows ends as a missing record and
    // not as an index failure. The scan stops at the first match, which fixes the answer for
    // duplicates.
    for (std::size_t r = 0; r < info.rows(); ++r) {
        if (info.cols() == 0) {
            return failed(kIndexText);
        }
        if (reference_key(info(r, 0)) != first) {
            continue;
        }
        // As in reference_select, a narrow table fails only at a row whose first key matches. Four
        // columns with first keys {9, 1} fail when asked for 1, and with {9, 8} they report a
        // missing record.
        if (info.cols() < 5) {
            return failed(kIndexText);
        }
        if (reference_key(info(r, 4)) == second) {
            return rows_of({r});
        }
    }
    return failed(kMissingText);
}

Outcome reference_connected(const Matrix &info, double first, double second)
{
    for (std::size_t r = 0; r < info.rows(); ++r) {
        if (info(r, 0) == first && info(r, 4) == second) {
            return rows_of({r});
        }
    }
    return failed(kMissingText);
}

// ---- The lookups under test, answering in the same form.

Outcome indexed_select(const MergeLookup &lookup, double first, double second)
{
    // The keys go through the same conversion as in the scans. The rows are copied in the order
    // the lookup gives them, so comparing Outcomes checks the order of rows and not just their
    // set.
    return outcome_of([&] {
        const PointIndices rows =
            select_point_indices(lookup, reference_key(first), reference_key(second));
        return std::vector<std::size_t>(rows.begin(), rows.end());
    });
}

Outcome indexed_own(const MergeLookup &lookup, double first, double second)
{
    return outcome_of([&] {
        return std::vector<std::size_t>{
            own_record_row(lookup, reference_key(first), reference_key(second))};
    });
}

Outcome indexed_connected(const MergeLookup &lookup, double first, double second)
{
    // The keys are handed over as doubles, without reference_key, because a connected record is
    // matched on exact values.
    return outcome_of([&] {
        return std::vector<std::size_t>{connected_record_row(lookup, first, second)};
    });
}

// Real threads taking indices from a shared counter; the first failure wins.
void run_on_threads(std::size_t count, const std::function<void(std::size_t)> &body)
{
    std::atomic<std::size_t> next{0};
    std::mutex lock;
    std::exception_ptr failure;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // The atomic increment hands each index to one thread. A thread leaves the loop when
            // it draws a number at or past `count`, so a count of 0 runs nothing.
            for (std::size_t i; (i = next++) < count;) {
                try {
                    body(i);
                } catch (...) {
                    // The winner is the failure that takes the lock first in time, not the one
                    // with the lowest index. The loop goes on after a failure, so the remaining
                    // indices are still run.
                    std::lock_guard guard(lock);
                    if (!failure) {
                        failure = std::current_exception();
                    }
                }
            }
        });
    }
    // The threads use locals of this function by reference, so they must be joined before it
    // returns or throws. Joining also makes `failure` readable without the lock.
    for (auto &t : threads) {
        t.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// One crop row per key pair asked for; the other columns do not matter here.
Matrix crop_rows_for(const std::vector<std::pair<double, double>> &keys)
{
    std::vector<double> values;
    // The pair goes into columns 1 and 2, where the grouping looks for a crop row's keys.
    // Duplicate pairs stay as separate rows.
    for (auto [first, second] : keys) {
        values.insert(values.end(), {0.0, first, second, kNaN});
    }
    return make_matrix(keys.size(), 4, values);
}

// Every pair (a, b) with a below `firsts` and b below `seconds`, a first.
std::vector<std::pair<double, double>> key_pairs(int firsts, int seconds)
{
    std::vector<std::pair<double, double>> keys;
    for (int a = 0; a < firsts; ++a) {
        for (int b = 0; b < seconds; ++b) {
            keys.emplace_back(a, b);
        }
    }
    return keys;
}

// ---- PairIndex

TEST(PairIndex, KeepsTheFirstValueStoredUnderAPair)
{
    // insert() returns the value that the pair holds afterwards: storing 12 under (1, 2) gives
    // back the earlier 10. The order within a pair matters, size() counts distinct pairs, and a
    // default-made index can be searched.
    PairIndex index(4);
    EXPECT_EQ(index.insert(1, 2, 10), 10u);
    EXPECT_EQ(index.insert(2, 1, 11), 11u);
    EXPECT_EQ(index.insert(1, 2, 12), 10u);
    EXPECT_EQ(index.find(1, 2), 10u);
    EXPECT_EQ(index.find(2, 1), 11u);
    EXPECT_EQ(index.find(1, 1), PairIndex::npos);
    EXPECT_EQ(index.size(), 2u);
    EXPECT_EQ(PairIndex().find(0, 0), PairIndex::npos);
}

TEST(PairIndex, FindsEveryPairOfADenseRange)
{
    constexpr std::uint64_t n = 300;
    PairIndex index(n * 3);
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Three families of pairs that never meet: the second starts at (0, 1) because the first
    // already holds (0, 0). That makes 900 distinct pairs, as many as the index was made for.
    // Their values lie in 0..299, 300..599 and 600..899, so a wrong hit shows which family it came
    // from.
    for (std::uint64_t i = 0; i < n; ++i) {
        index.insert(i, 0, i);
        index.insert(0, i + 1, n + i);
        index.insert(max - i, max, 2 * n + i);
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        ASSERT_EQ(index.find(i, 0), i);
        ASSERT_EQ(index.find(0, i + 1), n + i);
        ASSERT_EQ(index.find(max - i, max), 2 * n + i);
    }
    EXPECT_EQ(index.find(n, 0), PairIndex::npos);
}

// ---- Point groups

struct SelectCase {
    const char *name;
    std::size_t rows;
    std::size_t cols;
    std::vector<double> points;
    double first;
    double second;
    Outcome expected;
};

TEST(SelectPointIndices, FollowsTheKeyConversionAndTheTableShape)
{
    const double huge = 18446744073709551616.0;
    // Some rows are there to be refused. In the case of broken runs, the last row (1, -0.0) has
    // second key 0 and not 1. In the saturation case 1.8e19 is still below 2^64, so it keeps a key
    // of its own while 2^64, infinity and 1e300 share the largest one.
    const std::vector<SelectCase> cases = {
        {"fractions cut toward zero",
         4,
         2,
         {2.0, 1, 2.5, 1, 2.999, 1, 3.0, 1},
         2.7,
         1,
         rows_of({0, 1, 2})},
        {"negative and NaN are key 0",
         5,
         2,
         {0.0, 4, 0.9, 4, -5.0, 4, kNaN, 4, 1.0, 4},
         -1.0,
         4,
         rows_of({0, 1, 2, 3})},
        {"NaN crop key is key 0", 2, 2, {-0.0, kNaN, 7, 0}, kNaN, -3, rows_of({0})},
        {"runs of a key broken by others and resumed",
         7,
         2,
         {1, 1, 1, 1, 2, 2, 1, 1, 1.5, 1, 2, 2, 1, -0.0},
         1,
         1,
         rows_of({0, 1, 3, 4})},
        {"2^64 and above saturate",
         4,
         2,
         {huge, 1, kInf, 1, 1e300, 1, 1.8e19, 1},
         1e30,
         1,
         rows_of({0, 1, 2})},
        {"second key must match too",
         3,
         3,
         {5, 1, 0, 5, 2, 0, 5, 1, 0},
         5,
         1,
         rows_of({0, 2})},
        {"no match", 2, 2, {1, 1, 2, 2}, 1, 2, rows_of({})},
        {"no rows", 0, 2, {}, 1, 1, rows_of({})},
        {"no rows, no columns", 0, 0, {}, 1, 1, rows_of({})},
        {"rows but no column", 3, 0, {}, 1, 1, failed(kIndexText)},
        {"one column, first key present", 3, 1, {0, 1, 2}, 1, 9, failed(kIndexText)},
        {"one column, first key absent", 3, 1, {0, 1, 2}, 3, 9, rows_of({})},
    };
    QuietStderr quiet;
    for (const SelectCase &c : cases) {
        for (bool column_major : {false, true}) {
            const Matrix points = make_matrix(c.rows, c.cols, c.points, column_major);
            // The crop table must hold the pair that is looked up, since the grouping covers just
            // the pairs named by crop rows.
            const Matrix crop = crop_rows_for({{c.first, c.second}});
            const Matrix info;
            const MergeLookup lookup =
                build_merge_lookup(crop, points, info, run_serially);
            EXPECT_EQ(indexed_select(lookup, c.first, c.second), c.expected) << c.name;
            // The scan is held to the same handwritten answers as the index. The random tests
            // further down rely on this, as there the scan is the only source of expected answers.
            EXPECT_EQ(reference_select(points, reference_key(c.first),
                                       reference_key(c.second)),
                      c.expected)
                << c.name;
        }
    }
}

TEST(GroupPoints, GroupsOnlyThePairsThatCropRowsAskFor)
{
    const Matrix points = make_matrix(4, 2, {1, 1, 2, 2, 1, 1, 3, 3});
    const Matrix crop = crop_rows_for({{1, 1}, {3, 3}, {1, 1}, {4, 4}});
    const PointGroups groups = group_points(crop, points, run_serially);
    // The crop rows name three distinct pairs, and (4, 4) counts although no point has it. The
    // order lists rows 0 and 2 for (1, 1) and row 3 for (3, 3); row 1 with (2, 2) is asked for by
    // nobody and left out.
    EXPECT_EQ(groups.groups.size(), 3u);
    EXPECT_EQ(groups.order.size(), 3u);
}

TEST(GroupPoints, CropRowsNarrowerThanThreeColumnsAskForNothing)
{
    const Matrix points = make_matrix(2, 2, {1, 1, 1, 1});
    // With two columns there is no column 2 to hold a second key. Both points are (1, 1), so a
    // grouping that took the missing key from elsewhere could show up here as a group.
    const Matrix crop = make_matrix(2, 2, {0, 1, 0, 1});
    const PointGroups groups = group_points(crop, points, run_serially);
    EXPECT_EQ(groups.groups.size(), 0u);
    EXPECT_EQ(groups.order.size(), 0u);
}

// A crop row can keep every point of its group, however many crop rows name it.
TEST(MostKeptPoints, CountsTheGroupOfEveryCropRowThatNamesOne)
{
    const Matrix points = make_matrix(4, 2, {1, 1, 2, 2, 1, 1, 3, 3});
    const Matrix info = make_matrix(2, 5, {1, 0, 0, 0, 1, 3, 0, 0, 0, 3});
    const Matrix crop = crop_rows_for({{1, 1}, {3, 3}, {1, 1}, {4, 4}});
    const Matrix narrow = make_matrix(2, 2, {0, 1, 0, 1});
    for (const ParallelFor &parallel :
         {ParallelFor(run_serially), ParallelFor(run_on_threads)}) {
        const MergeLookup lookup = build_merge_lookup(crop, points, info, parallel, 1);
        // The sum runs over crop rows, not over groups: (1, 1) has two points and is named twice,
        // (3, 3) has one and (4, 4) none, which gives 2 + 1 + 2 + 0 = 5.
        EXPECT_EQ(most_kept_points(crop, lookup), 5u);
        // The record index is built beside the grouping.
        EXPECT_EQ(lookup.records.own.size(), 2u);
        EXPECT_EQ(most_kept_points(narrow,
                                   build_merge_lookup(narrow, points, info, parallel)),
                  0u);
    }
}

// ---- Record lookups

struct RecordCase {
    const char *name;
    std::size_t rows;
    std::size_t cols;
    std::vector<double> info;
    double first;
    double second;
    Outcome own;
    // Left as {} in the cases where `own` is a failure; the test does not look at it there.
    Outcome connected;  // only asked when the own record exists
};

TEST(RecordLookups, FollowTheirComparisonAndTheTableShape)
{
    // A record has its first key in column 0 and its second in column 4. The rest is zero because
    // these lookups compare nothing else.
    auto row = [](double first, double second) {
        return std::vector<double>{first, 0, 0, 0, second, 0, 0, 0, 0, 0, 0};
    };
    auto rows = [](std::initializer_list<std::vector<double>> list) {
        std::vector<double> out;
        for (const auto &r : list) {
            out.insert(out.end(), r.begin(), r.end());
        }
        return out;
    };
    // Where the two expected rows differ, the two ways of comparing part. For key 3, row 0 with
    // 3.4 is the own record, as it converts to 3, but the connected record is row 1, which holds
    // exactly 3. Infinity and 1e30 likewise share one converted key yet differ as doubles.
    const std::vector<RecordCase> cases = {
        {"exact keys", 2, 11, rows({row(3.4, 7), row(3, 7)}), 3, 7, rows_of({0}),
         rows_of({1})},
        {"first of duplicates", 3, 11, rows({row(1, 2), row(1, 2), row(1, 2)}), 1, 2,
         rows_of({0}), rows_of({0})},
        {"-0.0 equals 0.0", 2, 11, rows({row(5, 5), row(0.0, -0.0)}), -0.0, 0.0,
         rows_of({1}), rows_of({1})},
        {"negative keys convert to 0", 2, 11, rows({row(-2, 1), row(0, 1)}), 0, 1,
         rows_of({0}), rows_of({1})},
        {"NaN never equal", 2, 11, rows({row(kNaN, 1), row(0, 1)}), kNaN, 1,
         rows_of({0}), failed(kMissingText)},
        {"NaN second key", 1, 11, rows({row(1, kNaN)}), 1, kNaN, rows_of({0}),
         failed(kMissingText)},
        {"huge keys saturate", 2, 11, rows({row(kInf, 1), row(1e30, 1)}), 1e30, 1,
         rows_of({0}), rows_of({1})},
        {"missing", 1, 11, rows({row(1, 2)}), 1, 3, failed(kMissingText), {}},
        {"no rows", 0, 11, {}, 1, 2, failed(kMissingText), {}},
        {"rows but no column", 2, 0, {}, 1, 2, failed(kIndexText), {}},
        {"four columns, first key present",
         2,
         4,
         {9, 0, 0, 0, 1, 0, 0, 0},
         1,
         2,
         failed(kIndexText),
         {}},
        {"one column, first key present", 2, 1, {9, 1}, 1, 2, failed(kIndexText), {}},
        {"four columns, first key absent",
         2,
         4,
         {9, 0, 0, 0, 8, 0, 0, 0},
         1,
         2,
         failed(kMissingText),
         {}},
        {"five columns", 1, 5, {1, 0, 0, 0, 2}, 1, 2, rows_of({0}), rows_of({0})},
    };
    QuietStderr quiet;
    for (const RecordCase &c : cases) {
        for (bool column_major : {false, true}) {
            const Matrix info = make_matrix(c.rows, c.cols, c.info, column_major);
            const Matrix none;
            // Crop and points are both empty here, so the test also shows that records are found
            // from the info table alone, without a crop row asking for them.
            const MergeLookup lookup =
                build_merge_lookup(none, none, info, run_serially);
            EXPECT_EQ(indexed_own(lookup, c.first, c.second), c.own) << c.name;
            EXPECT_EQ(
                reference_own(info, reference_key(c.first), reference_key(c.second)),
                c.own)
                << c.name;
            // A found own record guarantees the five columns that the connected lookup reads; in
            // the failing cases reference_connected could read outside the table.
            if (!c.own.failure) {
                EXPECT_EQ(indexed_connected(lookup, c.first, c.second), c.connected)
                    << c.name;
                EXPECT_EQ(reference_connected(info, c.first, c.second), c.connected)
                    << c.name;
            }
        }
    }
}

// ---- Random and adversarial tables against the reference scans

// Key values where the two ways of comparing part: duplicates, fractions,
// negatives, -0.0, NaN, and values at or beyond 2^53 and 2^64.
const std::vector<double> kAdversarialKeys = {0.0,
                                              -0.0,
                                              1.0,
                                              1.5,
                                              2.0,
                                              2.999,
                                              3.0,
                                              -1.0,
                                              -5.5,
                                              kNaN,
                                              kInf,
                                              -kInf,
                                              9007199254740993.0,
                                              18446744073709549568.0,
                                              18446744073709551616.0,
                                              1e300,
                                              7.0,
                                              7.25};

struct RandomTables {
    Matrix crop;
    Matrix points;
    Matrix info;
};

double random_key(std::mt19937_64 &rng)
{
    // Drawing from so short a list makes pairs repeat often. Six of the eighteen values convert to
    // key 0 and three saturate at the largest key, so rows that differ as doubles frequently land
    // in the same group.
    return kAdversarialKeys[rng() % kAdversarialKeys.size()];
}

RandomTables random_tables(std::mt19937_64 &rng)
{
    // One table in four gets a width drawn from 0 to usual + 1. For the usual 5 that is 0..6,
    // which covers missing key columns as well as one column too many.
    auto width = [&](std::size_t usual) {
        return rng() % 4 == 0 ? rng() % (usual + 2) : usual;
    };
    auto table = [&](std::size_t rows, std::size_t cols, std::size_t first_col,
                     std::size_t second_col) {
        std::vector<double> values(rows * cols);
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t j = 0; j < cols; ++j) {
                // Just the two key columns get awkward values; the others hold whole numbers from
                // 0 to 99. A key column beyond the drawn width is simply not there.
                values[i * cols + j] = (j == first_col || j == second_col)
                                           ? random_key(rng)
                                           : static_cast<double>(rng() % 100);
            }
        }
        return make_matrix(rows, cols, values, rng() % 3 == 0);
    };
    RandomTables t;
    // The last two arguments are the key columns, and they must match what the lookups read: 1 and
    // 2 for crop rows, 0 and 1 for points, 0 and 4 for records. With other columns the tests would
    // still run but seldom meet the awkward keys.
    t.crop = table(rng() % 12, width(11), 1, 2);
    // A third of the tables have at most three rows, so that empty and tiny tables come up often
    // and not just by chance among the sizes up to 59.
    t.points = table(rng() % 3 == 0 ? rng() % 4 : rng() % 60, width(5), 0, 1);
    t.info = table(rng() % 3 == 0 ? rng() % 3 : rng() % 30, width(11), 0, 4);
    return t;
}

TEST(LookupDifferential, AgreesWithTheScansOnRandomTables)
{
    std::mt19937_64 rng(20261221);
    QuietStderr quiet;
    for (int round = 0; round < 1500; ++round) {
        const RandomTables t = random_tables(rng);
        // Pieces of 1 to 8 rows split even these small tables, so that the joining of pieces is
        // exercised and not just a single piece. Odd rounds use the default size and a single
        // thread.
        const std::size_t chunk_rows = 1 + rng() % 8;
        const MergeLookup lookup =
            round % 2 == 0 ? build_merge_lookup(t.crop, t.points, t.info,
                                                run_on_threads, chunk_rows)
                           : build_merge_lookup(t.crop, t.points, t.info, run_serially);
        // A narrower crop table has no column 2 to read a second key from, and it asks for no
        // group.
        if (t.crop.cols() >= 3) {
            for (std::size_t i = 0; i < t.crop.rows(); ++i) {
                const double first = t.crop(i, 1);
                const double second = t.crop(i, 2);
                ASSERT_EQ(indexed_select(lookup, first, second),
                          reference_select(t.points, reference_key(first),
                                           reference_key(second)))
                    << "round " << round << " crop row " << i;
            }
        }
        // These pairs are drawn independently of the crop rows, as the record lookups answer for
        // any pair. Point groups are asked for crop pairs only, above.
        for (int q = 0; q < 12; ++q) {
            const double first = random_key(rng);
            const double second = random_key(rng);
            const Outcome own =
                reference_own(t.info, reference_key(first), reference_key(second));
            ASSERT_EQ(indexed_own(lookup, first, second), own) << "round " << round;
            if (!own.failure) {
                ASSERT_EQ(indexed_connected(lookup, first, second),
                          reference_connected(t.info, first, second))
                    << "round " << round;
            }
        }
    }
}

TEST(LookupDifferential, ParallelGroupingKeepsRowOrderOnALargerTable)
{
    std::mt19937_64 rng(7);
    constexpr std::size_t n = 20000;
    std::vector<double> values(n * 4);
    for (std::size_t r = 0; r < n; ++r) {
        // Half of the first keys carry a fraction: 7.0 and 7.5 both convert to 7 and must share a
        // group, in row order. The 150 pairs asked for cover each pair that can occur here.
        values[r * 4] = static_cast<double>(rng() % 50) + 0.5 * (rng() % 2);
        values[r * 4 + 1] = static_cast<double>(rng() % 3);
    }
    const Matrix points = make_matrix(n, 4, values);
    const std::vector<std::pair<double, double>> keys = key_pairs(50, 3);
    const Matrix crop = crop_rows_for(keys);
    const Matrix info;
    // The sizes differ widely on purpose. 20000 is 206 * 97 + 18, so 97 does not divide the table
    // evenly.
    for (std::size_t chunk_rows :
         {std::size_t{1}, std::size_t{97}, kGroupingChunkRows}) {
        const MergeLookup lookup =
            build_merge_lookup(crop, points, info, run_on_threads, chunk_rows);
        for (auto [first, second] : keys) {
            ASSERT_EQ(
                indexed_select(lookup, first, second),
                reference_select(points, reference_key(first), reference_key(second)));
        }
    }
}

// Points in runs of one key pair, as tables usually come: long runs first,
// then single rows, so that some pieces keep their runs, some give up on
// them part-way and some never have few; runs of one pair recur, and some
// pairs no crop row asks for.
TEST(LookupDifferential, GroupingByRunsKeepsRowOrder)
{
    std::mt19937_64 rng(11);
    const std::vector<std::pair<double, double>> keys = key_pairs(30, 3);
    const Matrix crop = crop_rows_for(keys);
    const Matrix info;
    // A table that fits the cache and one that does not.
    for (std::size_t n : {std::size_t{20000}, std::size_t{300000}}) {
        std::vector<double> values(n * 4);
        // The inner loop moves r forward, so there is no step here. The first half has runs of 1
        // to 60 rows, the second half runs of one row, and the check of r < n cuts off a run that
        // would pass the end.
        for (std::size_t r = 0; r < n;) {
            const std::size_t length = r < n / 2 ? 1 + rng() % 60 : 1;
            // First keys go up to 34 while crop rows ask for 0 to 29, so about one run in seven
            // belongs to no group.
            const double first = static_cast<double>(rng() % 35);
            const double second = static_cast<double>(rng() % 3);
            for (std::size_t k = 0; k < length && r < n; ++k, ++r) {
                values[r * 4] = first;
                values[r * 4 + 1] = second;
            }
        }
        const Matrix points = make_matrix(n, 4, values);
        // The answer must depend neither on the size of the pieces nor on whether threads run
        // them, so each combination is held against the same scan.
        for (std::size_t chunk_rows :
             {std::size_t{1}, std::size_t{97}, std::size_t{3000}, kGroupingChunkRows}) {
            for (const ParallelFor &parallel :
                 {ParallelFor(run_serially), ParallelFor(run_on_threads)}) {
                const MergeLookup lookup =
                    build_merge_lookup(crop, points, info, parallel, chunk_rows);
                for (auto [first, second] : keys) {
                    ASSERT_EQ(indexed_select(lookup, first, second),
                              reference_select(points, reference_key(first),
                                               reference_key(second)))
                        << n << " rows, pieces of " << chunk_rows;
                }
            }
        }
    }
}

// Tables made of runs of one key pair only, as sorted fields are: every
// group becomes its runs, with no row numbers, and keeps row order. Past the
// most runs listed, the same table is grouped by row numbers again.
TEST(LookupDifferential, GroupsOfRunsKeepRowOrder)
{
    std::mt19937_64 rng(23);
    const std::vector<std::pair<double, double>> keys = key_pairs(20, 3);
    const Matrix crop = crop_rows_for(keys);
    const Matrix info;
    struct RunsCase {
        std::size_t rows;
        std::size_t shortest;  // rows per run, at least
        // Whether the grouping is expected to keep the groups as runs instead of row numbers.
        bool by_runs;
    };
    // The run length averages 1.5 times `shortest`, so the cases have roughly 83, 5000 and 75000
    // runs. The last must stay above the most runs the grouping lists and the others below it; a
    // change to the rows or lengths can flip the expected by_runs.
    for (const RunsCase c : {RunsCase{5000, 40, true}, RunsCase{300000, 40, true},
                             RunsCase{1800000, 16, false}}) {
        std::vector<double> values(c.rows * 2);
        for (std::size_t r = 0; r < c.rows;) {
            const std::size_t length = c.shortest + rng() % (c.shortest + 1);
            // Pairs 20 .. 24 are asked for by no crop row.
            const double first = static_cast<double>(rng() % 25);
            const double second = static_cast<double>(rng() % 3);
            for (std::size_t k = 0; k < length && r < c.rows; ++k, ++r) {
                values[r * 2] = first;
                values[r * 2 + 1] = second;
            }
        }
        const Matrix points = make_matrix(c.rows, 2, values);
        // The scans are done once per table, ahead of the loops, because 60 pairs over 1.8 million
        // rows are slow and the answers hold for the four lookups built below.
        std::vector<Outcome> expected;
        for (auto [first, second] : keys) {
            expected.push_back(
                reference_select(points, reference_key(first), reference_key(second)));
        }
        for (const std::size_t chunk_rows : {std::size_t{97}, kGroupingChunkRows}) {
            for (const ParallelFor &parallel :
                 {ParallelFor(run_serially), ParallelFor(run_on_threads)}) {
                const MergeLookup lookup =
                    build_merge_lookup(crop, points, info, parallel, chunk_rows);
                // Right rows alone would not show which form was used. This check makes sure that
                // each case really takes the path it was written for.
                EXPECT_EQ(lookup.points.by_runs, c.by_runs) << c.rows << " rows";
                for (std::size_t k = 0; k < keys.size(); ++k) {
                    ASSERT_EQ(indexed_select(lookup, keys[k].first, keys[k].second),
                              expected[k])
                        << c.rows << " rows, pieces of " << chunk_rows;
                }
            }
        }
    }
}

// ---- Filling points_in_rows as it is first read

// A table made before its values, which start as NaN: fill() copies rows of
// `source` in and counts how often each row was filled.
class PendingTable {
public:
    // Only a reference to `source` is kept, so it must outlive this object. The NaN values are a
    // trap: a row read before it is filled has converted key 0 in both columns and lands in the
    // wrong group. make_unique value-initialises the array, so the counts start at zero.
    explicit PendingTable(const Matrix &source)
        : source_(source),
          matrix_(
              make_matrix(source.rows(), source.cols(),
                          std::vector<double>(source.rows() * source.cols(), kNaN))),
          fills_(std::make_unique<std::atomic<int>[]>(source.rows()))
    {
    }

    const Matrix &matrix() const { return matrix_; }

    // The returned function holds `this` and must not be called after the table is gone. It takes
    // rows from `first` up to but not including `last`. The counts are atomic because several
    // threads may call it at once.
    FillRows fill()
    {
        return [this](std::size_t first, std::size_t last) {
            for (std::size_t r = first; r < last; ++r) {
                fills_[r].fetch_add(1);
                for (std::size_t j = 0; j < source_.cols(); ++j) {
                    // Writing by r * cols + j is right because matrix_ was made row-major. The
                    // source is read through its own strides and may have either layout.
                    matrix_.block().data[r * source_.cols() + j] = source_(r, j);
                }
            }
        };
    }

    // Rows filled other than once.
    std::size_t misfilled() const
    {
        // Counts rows that were never filled as well as rows filled twice or more. Read it after
        // the build or merge has returned.
        std::size_t count = 0;
        for (std::size_t r = 0; r < source_.rows(); ++r) {
            count += fills_[r].load() == 1 ? 0 : 1;
        }
        return count;
    }

private:
    const Matrix &source_;
    Matrix matrix_;
    std::unique_ptr<std::atomic<int>[]> fills_;
};

// Every row is filled once, before the grouping reads its keys, whether the
// grouping's pieces fill their rows, the table is filled first because the
// pieces are too few to spread the copy, or no grouping runs at all.
TEST(FillRows, TheGroupingFillsEveryRowOnceBeforeReadingIt)
{
    std::mt19937_64 rng(31);
    struct FillCase {
        const char *name;
        std::size_t rows;
        std::vector<std::pair<double, double>> asked;
        bool sorted;
    };
    const std::vector<FillCase> cases = {
        {"runs over many pieces", 50000, key_pairs(30, 3), true},
        {"rows in no order", 50000, key_pairs(30, 3), false},
        {"too few pieces, filled first", 40000, key_pairs(20000, 1), false},
        {"no crop row", 3000, {}, true},
        {"no row", 0, key_pairs(3, 3), true},
    };
    const Matrix info;
    for (const FillCase &c : cases) {
        std::vector<double> values(c.rows * 4);
        for (std::size_t r = 0; r < c.rows; ++r) {
            // Sorted rows spread 90 keys evenly and in rising order: with 50000 rows, rows 0 to
            // 555 have key 0 and row 556 has 556 * 90 / 50000 = 1. Then key / 3 and key % 3 turn
            // this into the pairs of key_pairs(30, 3), so key 7 is the pair (2, 1).
            const std::size_t key =
                c.sorted ? r * 90 / std::max<std::size_t>(c.rows, 1) : rng() % 90;
            // More than 90 pairs means the case with 20000 of them. Its points need first keys
            // from that whole range and second key 0 to match key_pairs(20000, 1).
            values[r * 4] =
                static_cast<double>(c.asked.size() > 90 ? rng() % 20000 : key / 3);
            values[r * 4 + 1] = static_cast<double>(c.asked.size() > 90 ? 0 : key % 3);
            values[r * 4 + 2] = static_cast<double>(r);
        }
        const Matrix source = make_matrix(c.rows, 4, values);
        const Matrix crop = crop_rows_for(c.asked);
        for (const ParallelFor &parallel :
             {ParallelFor(run_serially), ParallelFor(run_on_threads)}) {
            // A new table for each run, since the fill counts add up and the values must be NaN
            // again.
            PendingTable pending(source);
            const MergeLookup lookup =
                build_merge_lookup(crop, pending.matrix(), info, parallel,
                                   kGroupingChunkRows, pending.fill());
            EXPECT_EQ(pending.misfilled(), 0u) << c.name;
            // Each check scans the whole table, so the case with 20000 pairs is sampled by its
            // first 100. The scan reads `source`, which was complete from the start, and not the
            // table being filled.
            for (std::size_t k = 0; k < std::min<std::size_t>(c.asked.size(), 100);
                 ++k) {
                const auto [first, second] = c.asked[k];
                ASSERT_EQ(indexed_select(lookup, first, second),
                          reference_select(source, reference_key(first),
                                           reference_key(second)))
                    << c.name;
            }
        }
    }
}

// ---- Result assembly

TEST(AssembleRows, CopiesTheNamedRowsInListOrder)
{
    const std::vector<double> values = {0, 1, 2, 10, 11, 12, 20, 21, 22};
    for (bool column_major : {false, true}) {
        const Matrix points = make_matrix(3, 3, values, column_major);
        Vec<PointIndices> lists(3);
        lists[0] = {2, 0};
        // lists[1] stays empty and must add nothing. The result is then row 2, row 0 and row 1:
        // lists in order, and within a list the order given, not ascending row numbers.
        lists[2] = {1};
        const Matrix result = assemble_rows(points, lists, run_on_threads);
        ASSERT_EQ(result.rows(), 3u);
        ASSERT_EQ(result.cols(), 3u);
        // The result is packed row-major even when the points are column-major. Reading nine
        // values straight from data() below depends on that.
        EXPECT_EQ(result.row_stride(), 3);
        EXPECT_EQ(result.col_stride(), 1);
        const std::vector<double> expected = {20, 21, 22, 0, 1, 2, 10, 11, 12};
        EXPECT_EQ(std::vector<double>(result.data(), result.data() + 9), expected);
    }
}

TEST(AssembleRows, NoKeptRowGivesZeroRowsOfThePointsWidth)
{
    const Matrix points = make_matrix(2, 7, std::vector<double>(14, 1.0));
    Vec<PointIndices> lists(2);
    const Matrix result = assemble_rows(points, lists, run_serially);
    // Without rows the width must still be that of the points, here 7, while both strides are 0.
    EXPECT_EQ(result.rows(), 0u);
    EXPECT_EQ(result.cols(), 7u);
    EXPECT_EQ(result.row_stride(), 0);
    EXPECT_EQ(result.col_stride(), 0);
}

// ---- merge_row and the driver: the indexed path against the scans

// A merge's answer: its rows' values as bit patterns (NaN compares equal to
// itself), or the failure text.
struct MergeOutcome {
    // Bit patterns are also stricter than ==, as they tell -0.0 from 0.0. A merged row must
    // therefore be an exact copy.
    std::vector<std::vector<std::uint64_t>> rows;
    std::optional<std::string> failure;

    bool operator==(const MergeOutcome &) const = default;
};

std::ostream &operator<<(std::ostream &out, const MergeOutcome &o)
{
    if (o.failure) {
        return out << "failure '" << *o.failure << "'";
    }
    return out << o.rows.size() << " rows";
}

std::vector<std::uint64_t> row_bits(const double *first, std::size_t n,
                                    std::ptrdiff_t stride)
{
    std::vector<std::uint64_t> out(n);
    for (std::size_t j = 0; j < n; ++j) {
        // A column-major table with 3 rows has stride 3, so value j = 1 of a row sits at first[3].
        out[j] = std::bit_cast<std::uint64_t>(
            first[static_cast<std::ptrdiff_t>(j) * stride]);
    }
    return out;
}

template <class F>
MergeOutcome merge_outcome(F &&merge)
{
    MergeOutcome out;
    try {
        merge(out.rows);
    } catch (const Failure &f) {
        // Rows gathered before the failure are dropped, so two failing merges compare by text
        // alone, however far each one got.
        return {{}, f.text()};
    }
    return out;
}

MergeOutcome scan_row(const RandomTables &t, std::size_t i, double tolerance)
{
    return merge_outcome([&](auto &rows) {
        for (const PointRow &row :
             merge_row(t.crop.row(i), t.points, t.info, tolerance)) {
            rows.push_back(row_bits(row.data(), row.size(), 1));
        }
    });
}

MergeOutcome indexed_row(const RandomTables &t, const MergeLookup &lookup,
                         std::size_t i, double tolerance)
{
    return merge_outcome([&](auto &rows) {
        for (std::size_t r : merge_row(t.crop.row(i), lookup, tolerance)) {
            rows.push_back(row_bits(t.points.data() + static_cast<std::ptrdiff_t>(r) *
                                                          t.points.row_stride(),
                                    t.points.cols(), t.points.col_stride()));
        }
    });
}

MergeOutcome whole_merge(WorkerPool &pool, const Matrix &crop, const Matrix &points,
                         const Matrix &info, double tolerance, MergePath path,
                         bool sort_rows, const FillRows &fill = {})
{
    return merge_outcome([&](auto &rows) {
        // An empty `fill` means that the points already hold their values; otherwise they are
        // filled during this call.
        const Matrix result =
            merge_rows_on_pool(pool, crop, points, info, tolerance, path, fill);
        EXPECT_EQ(result.cols(), points.cols());
        for (std::size_t r = 0; r < result.rows(); ++r) {
            rows.push_back(row_bits(
                result.data() + static_cast<std::ptrdiff_t>(r) * result.row_stride(),
                result.cols(), result.col_stride()));
        }
        // With several workers the order of rows is not fixed. Sorting makes two results
        // comparable and keeps duplicates, so a row that is lost or repeated still shows.
        if (sort_rows) {
            std::sort(rows.begin(), rows.end());
        }
    });
}

MergeOutcome whole_merge(WorkerPool &pool, const RandomTables &t, double tolerance,
                         MergePath path, bool sort_rows)
{
    return whole_merge(pool, t.crop, t.points, t.info, tolerance, path, sort_rows);
}

// Tables where most lookups succeed and the geometry runs: few distinct keys
// (some adversarial), records with real reference points, connections that
// end at a NaN or run to the table's edge, and now and then a narrow table,
// an empty one, a NaN coordinate or a missing record.
RandomTables random_merge_tables(std::mt19937_64 &rng)
{
    const std::vector<double> keys = {0.0, -0.0, 1.0, 1.5, 2.0, -1.0, kNaN, 1e30, 3.0};
    // Eleven draws in twelve take one of the first four values, which convert to just the keys 0
    // and 1, so that points, crop rows and records meet often. The twelfth may take any of the
    // nine.
    auto key = [&] { return keys[rng() % (rng() % 12 == 0 ? keys.size() : 4)]; };
    // Multiples of 0.25 from 0 to 20 are exact in binary and repeat often; about one in forty is
    // NaN.
    auto coordinate = [&] {
        return rng() % 40 == 0 ? kNaN : static_cast<double>(rng() % 81) * 0.25;
    };
    // One width in six is drawn freely from 0 to odd - 1. A value listed more than once in `usual`
    // is chosen that much more often.
    auto pick = [&](std::initializer_list<std::size_t> usual, std::size_t odd) {
        return rng() % 6 == 0 ? rng() % odd : *(usual.begin() + rng() % usual.size());
    };
    RandomTables t;
    const std::size_t crop_rows = rng() % 9;
    const std::size_t crop_cols = pick({11, 11, 12, 8, 4}, 12);
    std::vector<double> crop(crop_rows * crop_cols);
    for (std::size_t i = 0; i < crop_rows; ++i) {
        const std::size_t connections = rng() % 5;
        for (std::size_t j = 0; j < crop_cols; ++j) {
            double v = static_cast<double>(i);
            if (j >= 1 && j <= 2) {
                v = key();
            } else if (j >= 3) {
                // Connections are pairs of columns from column 3 on. With two connections, columns
                // 3 to 6 hold keys and 7 onward NaN; with four, a table of 11 columns is full and
                // has no NaN to end the list.
                v = (j - 3) / 2 < connections ? key() : kNaN;
            }
            crop[i * crop_cols + j] = v;
        }
    }
    t.crop = make_matrix(crop_rows, crop_cols, crop, rng() % 3 == 0);

    const std::size_t point_rows = rng() % 7 == 0 ? 0 : rng() % 50;
    const std::size_t point_cols = pick({4, 5, 6}, 6);
    std::vector<double> points(point_rows * point_cols);
    for (std::size_t i = 0; i < point_rows; ++i) {
        for (std::size_t j = 0; j < point_cols; ++j) {
            points[i * point_cols + j] = j < 2 ? key() : coordinate();
        }
    }
    t.points = make_matrix(point_rows, point_cols, points, rng() % 3 == 0);

    // A record for nearly every pair of the common keys, in random order,
    // plus a few more with any keys (duplicates and adversarial values).
    std::vector<std::pair<double, double>> record_keys;
    for (double first : {0.0, 1.0, 1.5}) {
        for (double second : {0.0, 1.0, 1.5}) {
            // Each of the nine pairs is left out one time in twenty, which gives the missing
            // records. A first key of 0.0 becomes -0.0 half of the time, which must make no
            // difference to either way of comparing.
            if (rng() % 20 != 0) {
                record_keys.emplace_back(first == 0.0 && rng() % 2 ? -0.0 : first,
                                         second);
            }
        }
    }
    for (std::size_t extra = rng() % 4; extra > 0; --extra) {
        record_keys.emplace_back(key(), key());
    }
    // The order matters because the first match wins: 1.0 and 1.5 both convert to 1, so the own
    // record for key 1 depends on which of them comes first.
    std::shuffle(record_keys.begin(), record_keys.end(), rng);
    const std::size_t info_rows = rng() % 9 == 0 ? 0 : record_keys.size();
    const std::size_t info_cols = pick({11, 11, 11, 11, 10, 12}, 13);
    std::vector<double> info(info_rows * info_cols);
    for (std::size_t i = 0; i < info_rows; ++i) {
        for (std::size_t j = 0; j < info_cols; ++j) {
            info[i * info_cols + j] = j == 0   ? record_keys[i].first
                                      : j == 4 ? record_keys[i].second
                                               : coordinate();
        }
    }
    t.info = make_matrix(info_rows, info_cols, info, rng() % 3 == 0);
    return t;
}

double random_tolerance(std::mt19937_64 &rng)
{
    // Nothing is expected of the negative, NaN and infinite tolerances except that both paths
    // treat them alike.
    const double tolerances[] = {0.0, 0.25, 1.0, 3.0, -0.5, kNaN, kInf};
    return tolerances[rng() % std::size(tolerances)];
}

TEST(MergeDifferential, IndexedMergeRowAgreesWithTheScans)
{
    std::mt19937_64 rng(1102);
    QuietStderr quiet;
    int merged = 0;
    int failed_rows = 0;
    for (int round = 0; round < 3000; ++round) {
        const RandomTables t = random_merge_tables(rng);
        const double tolerance = random_tolerance(rng);
        // Threads for a quarter of the builds: starting them costs the most.
        const ParallelFor parallel =
            round % 4 == 0 ? ParallelFor(run_on_threads) : ParallelFor(run_serially);
        const MergeLookup lookup =
            build_merge_lookup(t.crop, t.points, t.info, parallel, 1 + rng() % 16);
        for (std::size_t i = 0; i < t.crop.rows(); ++i) {
            // Compared crop row by crop row, so a difference is reported with the one row that
            // caused it, and a failing row does not hide those after it.
            const MergeOutcome expected = scan_row(t, i, tolerance);
            ASSERT_EQ(indexed_row(t, lookup, i, tolerance), expected)
                << "round " << round << " crop row " << i;
            if (expected.failure) {
                ++failed_rows;
            } else if (!expected.rows.empty() && !std::isnan(t.crop(i, 3))) {
                ++merged;
            }
        }
    }
    // Both paths must be exercised, not just the failures.
    EXPECT_GT(merged, 500);
    // The limits guard the generator. If a change to random_merge_tables made nearly every row
    // fail or nearly none, the comparison above could still pass while testing little.
    EXPECT_GT(failed_rows, 2000);
}

TEST(MergeDifferential, DriverGivesTheSameRowsAndTheSameFirstFailure)
{
    std::mt19937_64 rng(1101);
    const auto one = make_pool(1);
    const auto four = make_pool(4);
    QuietStderr quiet;
    for (int round = 0; round < 600; ++round) {
        const RandomTables t = random_merge_tables(rng);
        const double tolerance = random_tolerance(rng);
        // One worker keeps crop rows in row order; with four only the
        // failure and the set of rows are fixed.
        const MergeOutcome expected =
            whole_merge(*one, t, tolerance, MergePath::scan, false);
        // With one worker the rows are compared in order, unsorted. With four, both paths run on
        // the same pool and are sorted, while a failure must still have the same text.
        ASSERT_EQ(whole_merge(*one, t, tolerance, MergePath::indexed, false), expected)
            << "round " << round;
        ASSERT_EQ(whole_merge(*four, t, tolerance, MergePath::indexed, true),
                  whole_merge(*four, t, tolerance, MergePath::scan, true))
            << "round " << round;
    }
}

TEST(MergeDifferential, ALargerFieldOnThePoolInRowOrder)
{
    // Enough points for several grouping pieces on the pool, in shuffled
    // order, with crop rows that share key pairs.
    std::mt19937_64 rng(5);
    constexpr std::size_t passes = 6;
    constexpr std::size_t segments = 8;
    // Two full grouping pieces and a short one of 123 rows.
    constexpr std::size_t n = 2 * kGroupingChunkRows + 123;
    std::vector<double> crop, info, points(n * 5);
    for (std::size_t p = 0; p < passes; ++p) {
        for (std::size_t s = 0; s < segments; ++s) {
            // Neighbouring segments overlap by 2: segment 2 spans 19 to 31 and segment 3 starts at
            // 29. Passes lie 3 apart in y, so points of different passes do not mix.
            const double start = 10.0 * s - 1.0;
            const double end = 10.0 * (s + 1) + 1.0;
            const double y = 3.0 * p;
            // Columns 0 and 4 are the keys. Columns 5 to 10 hold three x, y pairs, the start, the
            // end and the middle of a slightly rising line: for pass 1 and segment 2 they are (19,
            // 3), (31, 3.1) and (25, 3.05).
            info.insert(info.end(), {double(p), 0, 0, 0, double(s), start, y, end,
                                     y + 0.1, (start + end) / 2, y + 0.05});
            std::vector<double> row = {0, double(p), double(s)};
            // An inner segment is connected to both neighbours and the first and last to one. The
            // NaN padding up to 11 columns ends the list of connections.
            if (s > 0) {
                row.insert(row.end(), {double(p), double(s - 1)});
            }
            if (s + 1 < segments) {
                row.insert(row.end(), {double(p), double(s + 1)});
            }
            row.resize(11, kNaN);
            crop.insert(crop.end(), row.begin(), row.end());
            // Segments 0, 3 and 6 appear twice, which gives 6 * 11 = 66 crop rows that share 48
            // key pairs.
            if (s % 3 == 0) {
                crop.insert(crop.end(), row.begin(), row.end());
            }
        }
    }
    for (std::size_t r = 0; r < n; ++r) {
        const std::size_t p = rng() % passes;
        const std::size_t s = rng() % segments;
        const double x = 10.0 * s - 1.0 + static_cast<double>(rng() % 1200) / 100.0;
        const double y = 3.0 * p + static_cast<double>(rng() % 100) / 200.0 - 0.25;
        // The row number in the last column makes each point unique, so the sorted comparison
        // cannot mistake one row for another with the same coordinates.
        const double row[] = {double(p), double(s), x, y, double(r)};
        std::copy(std::begin(row), std::end(row), points.begin() + r * 5);
    }
    RandomTables t;
    t.crop = make_matrix(crop.size() / 11, 11, crop);
    t.points = make_matrix(n, 5, points);
    t.info = make_matrix(passes * segments, 11, info);
    const auto pool = make_pool(4);
    const auto one = make_pool(1);
    for (double tolerance : {0.0, 0.25}) {
        const MergeOutcome expected =
            whole_merge(*one, t, tolerance, MergePath::scan, false);
        // Both checks keep the comparison from being hollow: two equal failures or two nearly
        // empty results would otherwise pass.
        ASSERT_FALSE(expected.failure);
        ASSERT_GT(expected.rows.size(), n / 4);
        EXPECT_EQ(whole_merge(*one, t, tolerance, MergePath::indexed, false), expected);
        EXPECT_EQ(whole_merge(*pool, t, tolerance, MergePath::indexed, true),
                  whole_merge(*pool, t, tolerance, MergePath::scan, true));
    }
}

// Points filled as they are first read give the very rows and the very
// failure of points filled beforehand, on every path: the grouping fills
// them, or the pool does first, for the scans and for a single crop row.
// Every row is filled once, failing rows or not.
TEST(MergeDifferential, PointsFilledAsTheyAreFirstReadGiveTheSameOutcome)
{
    std::mt19937_64 rng(1103);
    const auto pool = make_pool(4);
    QuietStderr quiet;
    for (int round = 0; round < 400; ++round) {
        const RandomTables t = random_merge_tables(rng);
        const double tolerance = random_tolerance(rng);
        // One round in four keeps at most one crop row, to reach the path for a single row. The
        // crop is rebuilt from its values because t.crop may be column-major and cannot simply be
        // cut short.
        const std::size_t crop_rows =
            round % 4 == 0 ? std::min<std::size_t>(t.crop.rows(), 1) : t.crop.rows();
        std::vector<double> values;
        for (std::size_t i = 0; i < crop_rows; ++i) {
            for (std::size_t j = 0; j < t.crop.cols(); ++j) {
                values.push_back(t.crop(i, j));
            }
        }
        const Matrix crop = make_matrix(crop_rows, t.crop.cols(), values);
        for (const MergePath path : {MergePath::indexed, MergePath::scan}) {
            // Each path gets its own unfilled table. The expected side uses t.points, which is
            // complete, and both sides are sorted because four workers run the merge.
            PendingTable pending(t.points);
            ASSERT_EQ(whole_merge(*pool, crop, pending.matrix(), t.info, tolerance,
                                  path, true, pending.fill()),
                      whole_merge(*pool, crop, t.points, t.info, tolerance, path, true))
                << "round " << round;
            // Checked after failing merges too: a failure must neither leave rows unfilled nor
            // cause a second fill.
            EXPECT_EQ(pending.misfilled(), 0u) << "round " << round;
        }
    }
}

}  // namespace
}  // namespace native
