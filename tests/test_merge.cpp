/*
 * Pins down how one crop row is merged with tables of points and records: which points survive,
 * and which failure is reported when the input is malformed. Points are selected by keys converted
 * to unsigned integers, the own record is found by the same conversion, and connected records are
 * found by exact double equality. Points inside the overlap between the own record and a connected
 * one are dropped. The helpers build small tables around one fixed geometry, and most merge tests
 * compare only the ids in column 4 of the surviving rows.
 */
#include "merge.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tables.hpp"

namespace native {
namespace {

using testing::failure_text;
using testing::filled;
using testing::Rows;
using testing::table;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Copies the result into plain nested vectors, so it can be compared with a literal table and
// outlives the matrices it was computed from.
Rows rows_of(const PointRows &rows)
{
    Rows out;
    for (const PointRow &row : rows) {
        out.emplace_back(row.begin(), row.end());
    }
    return out;
}

TEST(KeyConversion, SaturatesAndTruncates)
{
    struct Case {
        double key;
        std::uint64_t expected;
    };
    // Casting a double outside the target range to an integer is undefined in C++, so the
    // conversion must clamp first: NaN and negatives give 0, 2^64 and above give kMax. In between
    // the fraction is cut, not rounded, so 2.999 gives 2. Doubles just below 2^64 are 2048 apart,
    // which is why the largest one that still fits ends in 9568.
    const Case cases[] = {
        {kNaN, 0},
        {-kNaN, 0},
        {-1.0, 0},
        {-0.5, 0},
        {-kInf, 0},
        {-0.0, 0},
        {0.0, 0},
        {0.9, 0},
        {2.0, 2},
        {2.5, 2},
        {2.999, 2},
        {9007199254740993.0, 9007199254740992},  // 2^53 + 1 rounds to 2^53 as a double
        {18446744073709549568.0, 18446744073709549568u},  // largest double below 2^64
        {18446744073709551616.0, kMax},                   // 2^64
        {1e300, kMax},
        {kInf, kMax},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(convert_key(c.key), c.expected) << c.key;
    }
}

TEST(SelectRowPoints, MatchesConvertedKeysInRowOrder)
{
    const Matrix points = table({
        {2.0, 7.0, 1, 1, 10},
        {2.5, 7.9, 2, 2, 11},
        {3.0, 7.0, 3, 3, 12},
        {2.999, 7.0, 4, 4, 13},
        {2.0, 8.0, 5, 5, 14},
    });
    // The wanted keys 2.7 and 7.2 convert to (2, 7). The row with 3.0 fails on the first key and
    // the row with 8.0 on the second, while 2.999 still converts to 2.
    EXPECT_EQ(
        rows_of(select_row_points(points, convert_key(2.7), convert_key(7.2))),
        (Rows{{2.0, 7.0, 1, 1, 10}, {2.5, 7.9, 2, 2, 11}, {2.999, 7.0, 4, 4, 13}}));
}

TEST(SelectRowPoints, NegativeNaNAndHugeKeys)
{
    const Matrix points = table({
        {0.0, 1, 1, 0},
        {0.9, 1, 2, 0},
        {-5.0, 1, 3, 0},
        {kNaN, 1, 4, 0},
        {1.0, 1, 5, 0},
        {-5.0, 2, 6, 0},
        {kInf, 1, 7, 0},
        {18446744073709551616.0, 1, 8, 0},
        {1e300, 1, 9, 0},
    });
    // Rows are identified by their third column, because a row holding NaN would never compare
    // equal to itself.
    const auto x_of = [](const PointRows &rows) {
        std::vector<double> xs;
        for (const PointRow &row : rows) {
            xs.push_back(row[2]);
        }
        return xs;
    };
    // All three keys convert to 0, as do the first keys 0.0, 0.9, -5.0 and NaN. Row 6 also has
    // first key 0 but is left out by its second key, 2.
    for (const double crop_key : {-1.0, kNaN, 0.0}) {
        EXPECT_EQ(x_of(select_row_points(points, convert_key(crop_key), 1)),
                  (std::vector<double>{1, 2, 3, 4}))
            << crop_key;
    }
    // Infinity, 2^64 and 1e300 all saturate to the same maximum, so they count as equal keys.
    EXPECT_EQ(x_of(select_row_points(points, convert_key(kInf), 1)),
              (std::vector<double>{7, 8, 9}));
}

TEST(SelectRowPoints, GrowsFromNothingToFour)
{
    const Matrix points = table({{1, 1, 0, 0}, {2, 2, 0, 0}});
    // No match means no allocation at all; the first match reserves room for four rows.
    EXPECT_EQ(select_row_points(points, 5, 5).capacity(), 0u);
    EXPECT_EQ(select_row_points(points, 1, 1).capacity(), 4u);
}

TEST(SelectRowPoints, NarrowTables)
{
    EXPECT_TRUE(select_row_points(filled(0, 0, 0), 1, 1).empty());
    EXPECT_TRUE(select_row_points(filled(0, 1, 0), 1, 1).empty());
    // With rows present but no columns, reading the first key is already out of bounds. The empty
    // tables above pass because no row is ever read.
    EXPECT_EQ(failure_text([] { select_row_points(filled(3, 0, 0), 1, 1); }),
              kIndexOutOfBoundsText);
    // One column: fails only when a first key matches.
    EXPECT_TRUE(select_row_points(filled(3, 1, 2.0), 1, 1).empty());
    EXPECT_EQ(failure_text([] { select_row_points(filled(3, 1, 1.0), 1, 1); }),
              kIndexOutOfBoundsText);
    // Two columns are enough without a connection.
    EXPECT_EQ(select_row_points(filled(3, 2, 1.0), 1, 1).size(), 3u);
}

// The worked geometry: own record (1, 1) from (0, 0) to (8, 4); record (2, 2)
// overlaps its end at (8, 4); record (3, 3) lies beyond its start at (0, 0).
Rows field_records()
{
    // Columns 0 and 4 hold the two keys, columns 5 and 6 the start, 7 and 8 the end, 9 and 10 the
    // middle. Eleven columns are therefore the full width.
    return {
        {1, 0, 0, 0, 1, 0, 0, 8, 4, 4, 2},
        {2, 0, 0, 0, 2, 5, 5, 15, 10, 10, 7.5},
        {3, 0, 0, 0, 3, -5, -2.5, -15, -7.5, -10, -5},
    };
}

Rows field_points()
{
    // Columns are the two keys, the position and an id. Point 102 lies near the own record's end,
    // 103 near its start, and 104 just past the end, so the surviving ids show which overlap was
    // applied.
    return {
        {1, 1, 6, 3, 100},      {2, 2, 6, 3, 101},  // another crop row's point
        {1, 1, 7.5, 3.75, 102}, {1, 1, 0.1, 0.05, 103}, {1, 1, 9, 4.5, 104},
    };
}

std::vector<double> crop(std::vector<double> connections, std::size_t width = 11)
{
    // Columns 1 and 2 are the crop row's own keys and connection pairs start at column 3. Padding
    // with NaN ends the list of pairs; width 11 leaves room for exactly four. A smaller width can
    // cut the row short, which the failure tests use.
    std::vector<double> row{0, 1, 1};
    row.insert(row.end(), connections.begin(), connections.end());
    row.resize(width, kNaN);
    return row;
}

Rows merge(const std::vector<double> &crop_row, const Rows &points, const Rows &records,
           double tolerance = 0.25)
{
    const Matrix c = table({crop_row});
    const Matrix p = table(points);
    const Matrix r = table(records);
    return rows_of(merge_row(c.row(0), p, r, tolerance));
}

TEST(MergeRow, ConnectionCases)
{
    struct Case {
        const char *name;
        std::vector<double> crop_row;
        std::vector<double> expected_ids;
    };
    // Connection (2, 2) removes 102 and (3, 3) removes 103, so each effect can be told apart. In
    // the NaN case the loop stops at column 5 and never sees the 3s behind it, so 103 stays. Id
    // 101 is missing throughout because its keys are (2, 2).
    const Case cases[] = {
        {"no connection keeps every point", crop({}), {100, 102, 103, 104}},
        {"the overlap at the end", crop({2, 2}), {100, 103, 104}},
        {"the overlap at the start", crop({3, 3}), {100, 102, 104}},
        {"both connections", crop({2, 2, 3, 3}), {100, 104}},
        // Every connection is measured against the own record; the fourth is processed.
        {"four connections", crop({2, 2, 2, 2, 2, 2, 3, 3}), {100, 104}},
        {"fourth alone drops", crop({2, 2, 2, 2, 2, 2, 2, 2}), {100, 103, 104}},
        {"NaN ends the connections", crop({2, 2, kNaN, 3, 3, 3}), {100, 103, 104}},
        {"4 columns suffice without connections", crop({}, 4), {100, 102, 103, 104}},
        {"8 columns with NaN in column 7", crop({2, 2, 3, 3}, 8), {100, 104}},
        {"a column 11 is never read", crop({2, 2, 2, 2, 2, 2, 3, 3}, 12), {100, 104}},
        // A connection naming the crop row itself: the pair (0, 1) wins, so
        // the overlap runs from the record's middle (4, 2) to its end (8, 4).
        {"self connection", crop({1, 1}), {103, 104}},
    };
    for (const Case &c : cases) {
        std::vector<double> ids;
        for (const auto &row : merge(c.crop_row, field_points(), field_records())) {
            ids.push_back(row[4]);
        }
        EXPECT_EQ(ids, c.expected_ids) << c.name;
    }
}

TEST(MergeRow, KeptRowsAreWholeAndUnchanged)
{
    EXPECT_EQ(merge(crop({2, 2}), field_points(), field_records()),
              (Rows{{1, 1, 6, 3, 100}, {1, 1, 0.1, 0.05, 103}, {1, 1, 9, 4.5, 104}}));
}

TEST(MergeRow, ConnectedRecordsMatchByFloatEquality)
{
    Rows records = field_records();
    records.insert(records.begin() + 1,
                   {2.4, 0, 0, 0, 2, 100, 100, 101, 101, 102, 102});
    // Same geometry as record (2, 2), so finding it through -0.0 shows up as the loss of point
    // 102.
    records.push_back({0.0, 0, 0, 0, 2, 5, 5, 15, 10, 10, 7.5});
    // This duplicate has the geometry of record (3, 3): if it were taken instead of the first
    // match, 103 would vanish and 102 would stay.
    records.push_back(
        {2, 0, 0, 0, 2, -5, -2.5, -15, -7.5, -10, -5});  // a later duplicate
    const auto ids = [&](std::vector<double> crop_row) {
        std::vector<double> out;
        for (const auto &row : merge(crop_row, field_points(), records)) {
            out.push_back(row[4]);
        }
        return out;
    };
    // 2.0 skips the 2.4 row, which the converted keys would have matched,
    // and takes the first of the two exact rows.
    EXPECT_EQ(ids(crop({2, 2})), (std::vector<double>{100, 103, 104}));
    // -0.0 finds the record holding 0.0.
    EXPECT_EQ(ids(crop({-0.0, 2})), (std::vector<double>{100, 103, 104}));
    // 2.7 converts to 2 but equals no stored key. A NaN in the second place does not end the list
    // as a NaN in the first does; it is looked up, and matches nothing.
    EXPECT_EQ(failure_text([&] { ids(crop({2.7, 2})); }), kMissingValueText);
    EXPECT_EQ(failure_text([&] { ids(crop({2, kNaN})); }), kMissingValueText);
}

TEST(MergeRow, OwnRecordMatchesByConvertedKeysAndTakesTheFirst)
{
    // The crop row's keys 1.7 and 1.2 convert to (1, 1): the 1.9 row is the
    // own record; the later exact (1, 1) row is never used.
    Rows records = field_records();
    records.insert(records.begin(), {1.9, 0, 0, 0, 1.5, 0, 0, 8, 4, 4, 2});
    records.push_back({1, 0, 0, 0, 1, 100, 100, 200, 200, 300, 300});
    // The connection keys stay exact, since only the own keys go through conversion. The same 1.7
    // and 1.2 also select the (1, 1) points.
    std::vector<double> crop_row = crop({2, 2});
    crop_row[1] = 1.7;
    crop_row[2] = 1.2;
    std::vector<double> ids;
    for (const auto &row : merge(crop_row, field_points(), records)) {
        ids.push_back(row[4]);
    }
    EXPECT_EQ(ids, (std::vector<double>{100, 103, 104}));
}

TEST(MergeRow, NoPointsStillRunsTheLookupsAndTheLoop)
{
    // The table has a row, but its keys (9, 9) match nothing, so the selection is empty while the
    // record lookups still run and can fail.
    const Rows no_points = {{9, 9, 0, 0, 0}};
    EXPECT_TRUE(merge(crop({2, 2}), no_points, field_records()).empty());
    EXPECT_EQ(failure_text([&] {
                  merge(crop({5, 5}), no_points, field_records());
              }),
              kMissingValueText);
    // Ten columns keep the keys and drop the last coordinate, so the lookups succeed and the shape
    // check is what fails, even with no points to test.
    Rows narrow;
    for (const auto &row : field_records()) {
        narrow.emplace_back(row.begin(), row.begin() + 10);
    }
    EXPECT_EQ(failure_text([&] {
                  merge(crop({2, 2}), no_points, narrow);
              }),
              unexpected_error_text(kShapeErrorDescription));
}

// Every failure of the per-row merge, and which one wins when several apply.
TEST(MergeRow, FailureOrder)
{
    const std::string oob(kIndexOutOfBoundsText);
    const std::string missing(kMissingValueText);
    const std::string shape = unexpected_error_text(kShapeErrorDescription);
    // Has to equal the text failure_text returns when the callable finishes without throwing.
    const std::string none = "<no failure>";
    // Cuts or zero-pads the records to the given width and replaces the first key of record 1.
    // Passing 7 leaves the first keys 7, 2 and 3, so a search for 1 never gets as far as column 4.
    const auto records_of_width = [](std::size_t width, double first_key) {
        Rows out;
        for (auto row : field_records()) {
            row.resize(width, 0.0);
            if (width > 0) {
                row[0] = row[0] == 1 ? first_key : row[0];
            }
            out.push_back(row);
        }
        return out;
    };
    const auto points_of_width = [](std::size_t width) {
        Rows out;
        for (auto row : field_points()) {
            row.resize(width);
            out.push_back(row);
        }
        return out;
    };

    // Holds finished matrices rather than Rows, since an empty list of rows could not express a
    // table of 0 rows by 11 columns.
    struct Case {
        const char *name;
        Matrix crop;
        Matrix points;
        Matrix records;
        std::string expected;
    };
    std::vector<double> short_crop{0, 1};
    // The cases fix this order: point keys, own record, the connection's keys in the crop row,
    // connected record, record width, and last the point coordinates. A width other than 11
    // matters only once a connection is processed, so 5 or 12 columns pass without one. The
    // 7-column crop row fails because, after two full pairs, the loop still reads column 7 for the
    // next key.
    Case cases[] = {
        {"crop row of 2 columns, before empty points", table({short_crop}),
         filled(3, 0, 0), table(field_records()), oob},
        {"points without column", table({crop({})}), filled(3, 0, 0), filled(0, 11, 0),
         oob},
        {"1-column points, first key matches, before missing records",
         table({crop({})}), filled(3, 1, 1.0), filled(0, 11, 0), oob},
        {"1-column points, no match", table({crop({})}), filled(3, 1, 2.0),
         table(field_records()), none},
        {"records without rows", table({crop({})}), table(field_points()),
         filled(0, 11, 0), missing},
        {"records without column", table({crop({})}), table(field_points()),
         filled(3, 0, 0), oob},
        {"1-column records, first key matches", table({crop({})}),
         table(field_points()), table(records_of_width(1, 1)), oob},
        {"4-column records, first key matches", table({crop({})}),
         table(field_points()), table(records_of_width(4, 1)), oob},
        {"4-column records, no first key matches", table({crop({})}),
         table(field_points()), table(records_of_width(4, 7)), missing},
        {"no own record, before a 3-column crop row",
         table({std::vector<double>{0, 7, 7}}), table(field_points()),
         table(field_records()), missing},
        {"3-column crop row", table({std::vector<double>{0, 1, 1}}),
         table(field_points()), table(field_records()), oob},
        {"7-column crop row with two connections", table({crop({2, 2, 3, 3}, 7)}),
         table(field_points()), table(field_records()), oob},
        {"connection without its second value", table({crop({2}, 4)}),
         table(field_points()), table(field_records()), oob},
        {"missing connected record, before the shape", table({crop({5, 5})}),
         table(field_points()), table(records_of_width(10, 1)), missing},
        {"5-column records without connections", table({crop({})}),
         table(field_points()), table(records_of_width(5, 1)), none},
        {"5-column records with a connection", table({crop({2, 2})}),
         table(field_points()), table(records_of_width(5, 1)), shape},
        {"10-column records with a connection", table({crop({2, 2})}),
         table(field_points()), table(records_of_width(10, 1)), shape},
        {"12-column records with a connection", table({crop({2, 2})}),
         table(field_points()), table(records_of_width(12, 1)), shape},
        {"12-column records without connections", table({crop({})}),
         table(field_points()), table(records_of_width(12, 1)), none},
        {"shape before 3-column points", table({crop({2, 2})}),
         table(points_of_width(3)), table(records_of_width(10, 1)), shape},
        {"3-column points with a connection", table({crop({2, 2})}),
         table(points_of_width(3)), table(field_records()), oob},
        {"3-column points without connections", table({crop({})}),
         table(points_of_width(3)), table(field_records()), none},
        {"4-column points with a connection", table({crop({2, 2})}),
         table(points_of_width(4)), table(field_records()), none},
    };
    for (Case &c : cases) {
        EXPECT_EQ(
            failure_text([&] { merge_row(c.crop.row(0), c.points, c.records, 0.25); }),
            c.expected)
            << c.name;
    }
}

TEST(MergeRow, ThreeColumnPointsWithoutMatchesNeverReachTheKeepTest)
{
    Rows points;
    for (auto row : field_points()) {
        // Key 9 keeps these rows from being selected, so the absent column 3 is never read; with
        // matching keys the same width fails as out of bounds.
        row[0] = 9;
        row.resize(3);
        points.push_back(row);
    }
    EXPECT_TRUE(merge(crop({2, 2}), points, field_records()).empty());
}

}  // namespace
}  // namespace native
