// The lookup structures against plain scans written from the row merge's
// rules: same rows, same first record, same failure text, for every shape.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "failure.hpp"
#include "lookup.hpp"
#include "matrix.hpp"

namespace native {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
const std::string kIndexText(kIndexOutOfBoundsText);
const std::string kMissingText(kMissingValueText);

// Row-major, or column-major to exercise strides other than (cols, 1).
Matrix make_matrix(std::size_t rows, std::size_t cols,
                   const std::vector<double> &values, bool column_major = false)
{
    Block block = allocate_block(rows * cols);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < cols; ++j) {
            block.data[column_major ? j * rows + i : i * cols + j] =
                values[i * cols + j];
        }
    }
    if (column_major && rows * cols != 0) {
        return Matrix(block, 0, rows, cols, 1, static_cast<std::ptrdiff_t>(rows));
    }
    return Matrix::row_major(block, rows, cols);
}

// A lookup's answer: row numbers, or the failure text it ended with.
struct Outcome {
    std::vector<std::size_t> rows;
    std::optional<std::string> failure;

    bool operator==(const Outcome &) const = default;
};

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
        return rows_of(lookup());
    } catch (const Failure &f) {
        return failed(f.text());
    }
}

// The failure reports of expected failures would drown the test log.
class QuietStderr {
   public:
    QuietStderr() : saved_(dup(2))
    {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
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
    for (std::size_t r = 0; r < info.rows(); ++r) {
        if (info.cols() == 0) {
            return failed(kIndexText);
        }
        if (reference_key(info(r, 0)) != first) {
            continue;
        }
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
            find_own_record(lookup, reference_key(first), reference_key(second))};
    });
}

Outcome indexed_connected(const MergeLookup &lookup, double first, double second)
{
    return outcome_of([&] {
        return std::vector<std::size_t>{find_connected_record(lookup, first, second)};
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
            for (std::size_t i; (i = next++) < count;) {
                try {
                    body(i);
                } catch (...) {
                    std::lock_guard guard(lock);
                    if (!failure) {
                        failure = std::current_exception();
                    }
                }
            }
        });
    }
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
    for (auto [first, second] : keys) {
        values.insert(values.end(), {0.0, first, second, kNaN});
    }
    return make_matrix(keys.size(), 4, values);
}

// ---- PairIndex

TEST(PairIndex, KeepsTheFirstValueStoredUnderAPair)
{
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
            const Matrix crop = crop_rows_for({{c.first, c.second}});
            const Matrix info;
            const MergeLookup lookup =
                build_merge_lookup(crop, points, info, run_serially);
            EXPECT_EQ(indexed_select(lookup, c.first, c.second), c.expected) << c.name;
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
    EXPECT_EQ(groups.groups.size(), 3u);
    EXPECT_EQ(groups.order.size(), 3u);
}

TEST(GroupPoints, CropRowsNarrowerThanThreeColumnsAskForNothing)
{
    const Matrix points = make_matrix(2, 2, {1, 1, 1, 1});
    const Matrix crop = make_matrix(2, 2, {0, 1, 0, 1});
    const PointGroups groups = group_points(crop, points, run_serially);
    EXPECT_EQ(groups.groups.size(), 0u);
    EXPECT_TRUE(groups.order.empty());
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
    Outcome connected;  // only asked when the own record exists
};

TEST(RecordLookups, FollowTheirComparisonAndTheTableShape)
{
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
            const MergeLookup lookup =
                build_merge_lookup(none, none, info, run_serially);
            EXPECT_EQ(indexed_own(lookup, c.first, c.second), c.own) << c.name;
            EXPECT_EQ(
                reference_own(info, reference_key(c.first), reference_key(c.second)),
                c.own)
                << c.name;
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
    return kAdversarialKeys[rng() % kAdversarialKeys.size()];
}

RandomTables random_tables(std::mt19937_64 &rng)
{
    auto width = [&](std::size_t usual) {
        return rng() % 4 == 0 ? rng() % (usual + 2) : usual;
    };
    auto table = [&](std::size_t rows, std::size_t cols, std::size_t first_col,
                     std::size_t second_col) {
        std::vector<double> values(rows * cols);
        for (std::size_t i = 0; i < rows; ++i) {
            for (std::size_t j = 0; j < cols; ++j) {
                values[i * cols + j] = (j == first_col || j == second_col)
                                           ? random_key(rng)
                                           : static_cast<double>(rng() % 100);
            }
        }
        return make_matrix(rows, cols, values, rng() % 3 == 0);
    };
    RandomTables t;
    t.crop = table(rng() % 12, width(11), 1, 2);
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
        const std::size_t chunk_rows = 1 + rng() % 8;
        const MergeLookup lookup =
            round % 2 == 0 ? build_merge_lookup(t.crop, t.points, t.info,
                                                run_on_threads, chunk_rows)
                           : build_merge_lookup(t.crop, t.points, t.info, run_serially);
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
        values[r * 4] = static_cast<double>(rng() % 50) + 0.5 * (rng() % 2);
        values[r * 4 + 1] = static_cast<double>(rng() % 3);
    }
    const Matrix points = make_matrix(n, 4, values);
    std::vector<std::pair<double, double>> keys;
    for (int a = 0; a < 50; ++a) {
        for (int b = 0; b < 3; ++b) {
            keys.emplace_back(a, b);
        }
    }
    const Matrix crop = crop_rows_for(keys);
    const Matrix info;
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

// ---- Result assembly

TEST(AssembleRows, CopiesTheNamedRowsInListOrder)
{
    const std::vector<double> values = {0, 1, 2, 10, 11, 12, 20, 21, 22};
    for (bool column_major : {false, true}) {
        const Matrix points = make_matrix(3, 3, values, column_major);
        Vec<PointIndices> lists(3);
        lists[0] = {2, 0};
        lists[2] = {1};
        const Matrix result = assemble_rows(points, lists, run_on_threads);
        ASSERT_EQ(result.rows(), 3u);
        ASSERT_EQ(result.cols(), 3u);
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
    EXPECT_EQ(result.rows(), 0u);
    EXPECT_EQ(result.cols(), 7u);
    EXPECT_EQ(result.row_stride(), 0);
    EXPECT_EQ(result.col_stride(), 0);
}

}  // namespace
}  // namespace native
