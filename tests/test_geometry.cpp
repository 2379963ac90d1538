/*
 * Pins the row-merging geometry down to the last bit: two seven-value records go into
 * find_extreme_points, and the inner ends it returns are averaged by midpoint and projected by
 * project_onto_line. The projected point P and the own inner end Q then bound the region whose
 * points is_outside_overlap drops. Most tests are tables of hand-worked cases, while overlap_test
 * is swept over a grid against four_cases, a plain restatement of the same rule. The last tests
 * apply the rule to whole rows through filter_kept_points, down to order, columns, capacity and
 * failure text. The tests share no mutable state and can run in any order.
 */
#include "geometry.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tables.hpp"

namespace native {
namespace {

using testing::failure_text;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Six reference values give the seven-value record that find_extreme_points accepts: one key, then
// three x, y pairs starting at index 1. Other lengths make a record that it rejects.
RowRecord record(std::vector<double> reference_values)
{
    RowRecord out{99.0};  // the second key, never read here
    out.insert(out.end(), reference_values.begin(), reference_values.end());
    return out;
}

// The keep test reads x and y at indices 2 and 3, so two filler values go first. Whatever is in
// rest follows as extra columns, which makes rows of different widths possible.
PointRow point_row(double x, double y, std::vector<double> rest = {})
{
    PointRow out{1.0, 2.0, x, y};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// Comparing bit patterns tells -0.0 from 0.0 and lets a NaN equal itself, neither of which == on
// doubles does.
std::uint64_t bits(double value)
{
    return std::bit_cast<std::uint64_t>(value);
}

// A NaN matches only with the same sign and payload. That suits coordinates copied from the input,
// but not a NaN produced by arithmetic.
void expect_point(Point actual, Point expected)
{
    EXPECT_EQ(bits(actual.x), bits(expected.x)) << actual.x << " vs " << expected.x;
    EXPECT_EQ(bits(actual.y), bits(expected.y)) << actual.y << " vs " << expected.y;
}

// The worked example: farthest pair, midpoint, projection, keep test.
TEST(WorkedExample, EveryStepAndTheSurvivors)
{
    const RowRecord own = record({0, 0, 8, 4, 4, 2});
    const RowRecord connected = record({5, 5, 15, 10, 10, 7.5});
    // Own point 0 and connected point 1 are farthest apart, at sqrt(15^2 + 10^2), about 18.03. The
    // inner ends are the opposite ends of each row: own point 1, (8, 4), and connected point 0,
    // (5, 5).
    const ExtremePoints extremes = find_extreme_points(own, connected);
    expect_point(extremes.far_point, {0, 0});
    expect_point(extremes.own_inner, {8, 4});
    expect_point(extremes.connected_inner, {5, 5});
    const Point middle = midpoint(extremes.own_inner, extremes.connected_inner);
    expect_point(middle, {6.5, 4.5});
    const Point projected =
        project_onto_line(middle, extremes.own_inner, extremes.far_point);
    // With a = (8, 4) and b = (0, 0), u is (-8, -4) and w is (-1.5, 0.5), so t = (12 - 2) / 80 =
    // 0.125 and the result is (8 - 1, 4 - 0.5). These steps are exact in binary, so a bitwise
    // check is fair.
    expect_point(projected, {7, 3.5});

    struct Case {
        double x, y;
        bool survives_quarter;
    };
    // P = (7, 3.5) lies below-left of Q = (8, 4). With tolerance 0.25 a point survives when x <=
    // 7.25 and y <= 3.75, or when x >= 8.25 and y >= 4.25. So (7.5, 3.75) fails on x alone, and
    // (8.125, 4.125) is past Q but by too little.
    const Case cases[] = {
        {6, 3, true},          {7.125, 3.625, true}, {7.5, 3.75, false},
        {8.125, 4.125, false}, {9, 4.5, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(is_outside_overlap(point_row(c.x, c.y), projected, {8, 4}, 0.25),
                  c.survives_quarter)
            << "(" << c.x << ", " << c.y << ")";
        // P and Q are about 1.118 apart, less than the tolerance of 2, so even the points dropped
        // above survive.
        EXPECT_TRUE(is_outside_overlap(point_row(c.x, c.y), projected, {8, 4}, 2.0));
    }
    // The short-distance rule still drops a point with a NaN coordinate.
    EXPECT_FALSE(is_outside_overlap(point_row(kNaN, 3), projected, {8, 4}, 2.0));
}

TEST(WorkedExample, TieWithALaterPairKeepsTheFirst)
{
    // Connected points (15, 10) and (10, 15) are both sqrt(325) from own point 0, so pairs (0, 1)
    // and (0, 2) tie.
    const ExtremePoints extremes =
        find_extreme_points(record({0, 0, 8, 4, 4, 2}), record({5, 5, 15, 10, 10, 15}));
    expect_point(extremes.far_point, {0, 0});
    expect_point(extremes.connected_inner, {5, 5});
}

// Farthest pair: ties, zero and NaN distances, far index 2, infinities.
TEST(FarthestPair, Cases)
{
    struct Case {
        const char *name;
        std::vector<double> own, connected;
        Point far_point, own_inner, connected_inner;
    };
    // The inner end is point 1 when the farthest index is 0, and point 0 when it is 1 or 2. A
    // distance has to be strictly greater to replace the best so far, so where all are zero or NaN
    // the result is that of pair (0, 0).
    const Case cases[] = {
        // Own point 2 is farthest: its inner end is point 0, like for index 1.
        {"own far index 2",
         {0, 0, 1, 0, 10, 0},
         {0, 1, 0, 2, -1, 0},
         {10, 0},
         {0, 0},
         {0, 1}},
        // (0,1) and (1,0) tie at sqrt(109): (0,1) is met first.
        {"tie keeps the first pair",
         {0, 0, 10, 0, 5, 0},
         {0, 3, 10, 3, 5, 3},
         {0, 0},
         {10, 0},
         {0, 3}},
        {"all distances zero",
         {1, 1, 1, 1, 1, 1},
         {1, 1, 1, 1, 1, 1},
         {1, 1},
         {1, 1},
         {1, 1}},
        {"all distances NaN",
         {kNaN, 0, kNaN, 1, kNaN, 2},
         {0, 3, 0, 4, 0, 5},
         {kNaN, 0},
         {kNaN, 1},
         {0, 4}},
        // A NaN pair never wins; the finite (1,2) pair does.
        {"NaN beside finite",
         {kNaN, 0, 0, 0, kNaN, 0},
         {kNaN, 0, 0, 0, 3, 4},
         {0, 0},
         {kNaN, 0},
         {kNaN, 0}},
        // The first infinite distance is not replaced by a later infinite one.
        {"infinite distances",
         {0, 0, kInf, 0, 0, kInf},
         {-1, 0, 1, 0, 2, 0},
         {kInf, 0},
         {0, 0},
         {1, 0}},
        // Squares overflow to infinity: (0,0) wins although (2,0) is farther.
        {"overflowing squares",
         {0, 0, 1e200, 0, 2e200, 0},
         {-1e200, 0, 0, 1, 0, 2},
         {0, 0},
         {1e200, 0},
         {0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ExtremePoints e = find_extreme_points(record(c.own), record(c.connected));
        expect_point(e.far_point, c.far_point);
        expect_point(e.own_inner, c.own_inner);
        expect_point(e.connected_inner, c.connected_inner);
    }
}

TEST(FarthestPair, RecordsOfOtherWidthsFailWithTheShapeError)
{
    // The expected text is built once from the shared description, and the check below keeps its
    // key phrase from being lost if that description changes.
    const std::string shape = unexpected_error_text(kShapeErrorDescription);
    EXPECT_NE(shape.find("incompatible shapes"), std::string::npos);
    const RowRecord good = record({0, 0, 1, 1, 2, 2});
    // Seven is the only width accepted, so its neighbours 6 and 8 are tried along with much
    // shorter records. Each is passed once on either side, since both arguments must be checked.
    for (std::size_t values : {0u, 1u, 5u, 6u, 8u}) {
        // Parentheses matter here: they ask for a number of copies of 1.0, whereas braces would
        // list the values themselves.
        const RowRecord bad(values, 1.0);
        EXPECT_EQ(failure_text([&] { find_extreme_points(bad, good); }), shape)
            << values;
        EXPECT_EQ(failure_text([&] { find_extreme_points(good, bad); }), shape)
            << values;
    }
}

TEST(Midpoint, SumThenHalf)
{
    expect_point(midpoint({1, -3}, {2, 5}), {1.5, 1});
    // The sum overflows before the halving.
    expect_point(midpoint({1.5e308, 0}, {1.5e308, 0}), {kInf, 0});
}

TEST(ProjectOntoLine, Cases)
{
    struct Case {
        const char *name;
        Point p, a, b, expected;
    };
    // The line has no ends: for (12, 1) the factor t is 120 / 100 = 1.2, and the result lies
    // beyond b instead of being clamped to it. When a equals b, t is 0 / 0, and the NaN reaches
    // both coordinates.
    const Case cases[] = {
        {"onto the x axis", {3, 7}, {0, 0}, {10, 0}, {3, 0}},
        {"beyond b", {12, 1}, {0, 0}, {10, 0}, {12, 0}},
        {"a equals b gives NaN", {3, 7}, {1, 1}, {1, 1}, {kNaN, kNaN}},
        // Squares of tiny components vanish: u.u = 0, w.u = 0 gives NaN.
        {"vanishing squares", {0, 0}, {0, 0}, {1e-200, 0}, {kNaN, kNaN}},
        // Both products are -0.0; the dot product's +0.0 start makes t = +0.0
        // (not -0.0), so x = -0.0 + (-1 * +0.0) stays -0.0.
        {"signed zeros", {0.0, 0.0}, {-0.0, 0.0}, {-1, -1}, {-0.0, 0.0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Point got = project_onto_line(c.p, c.a, c.b);
        // A NaN from 0 / 0 may carry another sign or payload than kNaN, depending on the
        // processor, so only its being NaN is checked.
        if (std::isnan(c.expected.x)) {
            EXPECT_TRUE(std::isnan(got.x) && std::isnan(got.y));
        } else {
            expect_point(got, c.expected);
        }
    }
}

TEST(ProjectOntoLine, OperationOrderIsExact)
{
    // A case where a fused multiply-add or another association would round
    // differently: compare with the operations spelled out one by one.
    const Point p{0.1, 0.7}, a{0.3, 0.2}, b{1.9, 2.3};
    // Storing each step in a volatile forces it to be rounded to a double by itself, so the
    // compiler can neither fuse nor regroup the operations of this reference.
    volatile double ux = b.x - a.x, uy = b.y - a.y, wx = p.x - a.x, wy = p.y - a.y;
    volatile double wxux = wx * ux, wyuy = wy * uy, uxux = ux * ux, uyuy = uy * uy;
    // The sums start from +0.0, which matters only for the sign of zero: 0.0 + -0.0 is +0.0.
    volatile double wu0 = 0.0 + wxux, uu0 = 0.0 + uxux;
    volatile double wu = wu0 + wyuy, uu = uu0 + uyuy;
    volatile double t = wu / uu;
    volatile double uxt = ux * t, uyt = uy * t;
    expect_point(project_onto_line(p, a, b), {a.x + uxt, a.y + uyt});
}

// The keep test: each orientation's clauses, the bounds, NaN and infinities.
TEST(KeepTest, OrientationCases)
{
    struct Case {
        const char *name;
        Point p, q;
        double tolerance, x, y;
        bool kept;
    };
    // Bounds are inclusive, and one clause must hold in both coordinates: in case 1 with tolerance
    // 1, that is x and y <= 1, or x and y >= 11, so (-5, 20) is dropped. For equal y, case 4 gives
    // x >= -1 and y <= 6, or x <= 9 and y >= 6, which keeps (5, 7) but drops (-5, 5). Tolerance -1
    // turns the bounds of case 1 into -1 and 9.
    const Case cases[] = {
        // Case 1: P below-left of Q.
        {"1 beyond P", {0, 0}, {10, 10}, 1, -5, -5, true},
        {"1 on P's bound", {0, 0}, {10, 10}, 1, 1, 1, true},
        {"1 just past P's bound", {0, 0}, {10, 10}, 1, 1.0000001, 1, false},
        {"1 inside", {0, 0}, {10, 10}, 1, 5, 5, false},
        {"1 on Q's bound", {0, 0}, {10, 10}, 1, 11, 11, true},
        {"1 past Q by less than tolerance", {0, 0}, {10, 10}, 1, 10.5, 10.5, false},
        {"1 mixed sides", {0, 0}, {10, 10}, 1, -5, 20, false},
        // Case 2: P above-left of Q.
        {"2 beyond P", {0, 10}, {10, 0}, 1, -1, 11, true},
        {"2 on P's bounds", {0, 10}, {10, 0}, 1, 1, 9, true},
        {"2 inside", {0, 10}, {10, 0}, 1, 5, 5, false},
        {"2 on Q's bounds", {0, 10}, {10, 0}, 1, 11, -1, true},
        {"2 near Q", {0, 10}, {10, 0}, 1, 10.5, -0.5, false},
        // Case 3: P above-right of Q.
        {"3 beyond P", {10, 10}, {0, 0}, 1, 12, 12, true},
        {"3 on P's bounds", {10, 10}, {0, 0}, 1, 9, 9, true},
        {"3 inside", {10, 10}, {0, 0}, 1, 5, 5, false},
        {"3 on Q's bounds", {10, 10}, {0, 0}, 1, -1, -1, true},
        {"3 near Q", {10, 10}, {0, 0}, 1, -0.5, -0.5, false},
        // Case 4: P below-right of Q.
        {"4 beyond P", {10, 0}, {0, 10}, 1, 12, -2, true},
        {"4 on P's bounds", {10, 0}, {0, 10}, 1, 9, 1, true},
        {"4 inside", {10, 0}, {0, 10}, 1, 5, 5, false},
        {"4 on Q's bounds", {10, 0}, {0, 10}, 1, -1, 11, true},
        // Shared x or y: the formulas of case 4 as they stand.
        {"same y uses case 4", {0, 5}, {10, 5}, 1, 5, 7, true},
        {"same y, case 1 would keep", {0, 5}, {10, 5}, 1, -5, 5, false},
        {"same x uses case 4", {5, 0}, {5, 10}, 1, 4, -1, true},
        // A negative tolerance never shortcuts and moves every bound the other way.
        {"negative tolerance", {0, 0}, {10, 10}, -1, -0.5, -0.5, false},
        {"negative tolerance bound", {0, 0}, {10, 10}, -1, -1, -1, true},
        {"negative tolerance near Q", {0, 0}, {10, 10}, -1, 9.5, 9.5, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(is_outside_overlap(point_row(c.x, c.y), c.p, c.q, c.tolerance),
                  c.kept)
            << c.name;
    }
}

TEST(KeepTest, ToleranceShortcutAndSpecialValues)
{
    struct Case {
        const char *name;
        Point p, q;
        double tolerance, x, y;
        bool kept;
    };
    // The shortcut needs a distance strictly below the tolerance. At exactly 5, case 1 keeps x and
    // y <= 5, or x >= 8 and y >= 9, so (6, 6) is dropped. A NaN in P makes every orientation
    // comparison false and leads to case 4, where Q's clause is x <= 7.75 and y >= 4.25.
    const Case cases[] = {
        // d = 5 below the tolerance: everything without NaN survives.
        {"shortcut keeps inside points", {0, 0}, {3, 4}, 5.5, 6, 6, true},
        {"shortcut drops NaN x", {0, 0}, {3, 4}, 5.5, kNaN, 1, false},
        {"shortcut drops NaN y", {0, 0}, {3, 4}, 5.5, 1, kNaN, false},
        // d exactly the tolerance: the cases decide.
        {"d equal to tolerance", {0, 0}, {3, 4}, 5, 6, 6, false},
        {"infinite tolerance", {0, 0}, {3, 4}, kInf, 1e300, -1e300, true},
        {"infinite tolerance, NaN", {0, 0}, {3, 4}, kInf, kNaN, 0, false},
        // NaN tolerance: no shortcut and every bound NaN.
        {"NaN tolerance", {0, 0}, {3, 4}, kNaN, -10, -10, false},
        {"NaN tolerance far side", {0, 0}, {3, 4}, kNaN, 10, 10, false},
        // P = Q with tolerance 0: case 4 with bounds on the point itself.
        {"P equals Q, below right", {2, 2}, {2, 2}, 0, 3, 1, true},
        {"P equals Q, on it", {2, 2}, {2, 2}, 0, 2, 2, true},
        {"P equals Q, above right", {2, 2}, {2, 2}, 0, 3, 3, false},
        {"P equals Q, above left", {2, 2}, {2, 2}, 0, 1, 3, true},
        // A NaN projected midpoint: d is NaN, case 4, only Q's clause can hold.
        {"NaN P keeps Q's side", {kNaN, kNaN}, {8, 4}, 0.25, 7, 5, true},
        {"NaN P drops the rest", {kNaN, kNaN}, {8, 4}, 0.25, 9, 3, false},
        {"NaN point never survives", {0, 0}, {10, 10}, 1, kNaN, -5, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(is_outside_overlap(point_row(c.x, c.y), c.p, c.q, c.tolerance),
                  c.kept)
            << c.name;
    }
}

// The keep test as its four orientation cases read, bound by bound.
bool four_cases(double x, double y, Point p, Point q, double t)
{
    const double dx = p.x - q.x;
    const double dy = p.y - q.y;
    // A NaN distance or tolerance makes this comparison false, so control goes on to the cases.
    if (std::sqrt(dx * dx + dy * dy) < t) {
        return !std::isnan(x) && !std::isnan(y);
    }
    if (p.x < q.x && p.y < q.y) {
        return (x <= p.x + t && y <= p.y + t) || (x >= q.x + t && y >= q.y + t);
    }
    if (p.x < q.x && p.y > q.y) {
        return (x <= p.x + t && y >= p.y - t) || (x >= q.x + t && y <= q.y - t);
    }
    if (p.x > q.x && p.y > q.y) {
        return (x >= p.x - t && y >= p.y - t) || (x <= q.x - t && y <= q.y - t);
    }
    // Equal x, equal y and NaN coordinates in P or Q end up here too, because the three strict
    // tests above reject them.
    return (x >= p.x - t && y <= p.y + t) || (x <= q.x - t && y >= q.y + t);
}

TEST(KeepTest, BoundsWorkedOutOnceAgreeWithTheFourCases)
{
    // Values on and around the bounds, signed zeros, infinities and NaN.
    const double values[] = {-kInf, -3, -1.25, -1, -0.0, 0.0,
                             0.75,  1,  1.25,  3,  kInf, kNaN};
    const double tolerances[] = {0.0, 0.25, 2, kInf, kNaN};
    long checked = 0;
    for (const double px : values) {
        for (const double py : values) {
            for (const double qx : {-1.0, 0.0, 1.0, kNaN}) {
                for (const double qy : {-1.0, 0.0, 1.0}) {
                    for (const double t : tolerances) {
                        const OverlapTest test = overlap_test({px, py}, {qx, qy}, t);
                        for (const double x : values) {
                            for (const double y : values) {
                                // An assertion that ends the test at the first mismatch keeps one
                                // wrong bound from printing a flood of failures.
                                ASSERT_EQ(test.keeps(x, y),
                                          four_cases(x, y, {px, py}, {qx, qy}, t))
                                    << "p (" << px << ", " << py << ") q (" << qx
                                    << ", " << qy << ") t " << t << " point (" << x
                                    << ", " << y << ")";
                                ++checked;
                            }
                        }
                    }
                }
            }
        }
    }
    // The grid has 12 * 12 * 4 * 3 * 5 choices of P, Q and tolerance, each with 144 points,
    // 1,244,160 in all. The check notices if the lists are cut down so far that the sweep loses
    // its reach.
    EXPECT_GT(checked, 1000000);
}

TEST(KeepTest, NeedsFourValuesBeforeAnythingElse)
{
    // P and Q are 5 apart and the tolerance is 100, so the shortcut would apply. The failure shows
    // that the row's width is checked before it.
    const PointRow three{1, 2, 3};
    EXPECT_EQ(failure_text([&] {
                  is_outside_overlap(three, {0, 0}, {3, 4}, 100.0);
              }),
              kIndexOutOfBoundsText);
    EXPECT_TRUE(is_outside_overlap(PointRow{1, 2, 3, 4}, {0, 0}, {3, 4}, 100.0));
}

TEST(FilterKeptPoints, KeepsOrderAndEveryColumn)
{
    const PointRows rows = [] {
        PointRows out;
        out.push_back(point_row(-5, -5, {7, 8}));
        out.push_back(point_row(5, 5, {9}));
        out.push_back(point_row(11, 11, {10, 11, 12}));
        return out;
    }();
    // Only the middle row, (5, 5), lies between the bounds 1 and 11. The rows have 6, 5 and 7
    // values, so comparing whole rows also shows that extra columns are kept.
    const PointRows kept = filter_kept_points(rows, {0, 0}, {10, 10}, 1);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0], rows[0]);
    EXPECT_EQ(kept[1], rows[2]);
    EXPECT_EQ(rows.size(), 3u);  // the input is left alone

    // The distance of about 14.14 is below 1000, so every row survives through the shortcut.
    const PointRows all = filter_kept_points(rows, {0, 0}, {10, 10}, 1000);
    ASSERT_EQ(all.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(all[i], rows[i]);
    }
    EXPECT_TRUE(filter_kept_points(PointRows{}, {0, 0}, {1, 1}, 0).empty());
}

TEST(FilterKeptPoints, AllocatesNothingUntilTheFirstSurvivorThenFour)
{
    PointRows rows;
    rows.push_back(point_row(5, 5));
    // The one row is dropped, so the result must not own a buffer; reserving for the input size up
    // front would break this.
    EXPECT_EQ(filter_kept_points(rows, {0, 0}, {10, 10}, 1).capacity(), 0u);
    rows.push_back(point_row(-5, -5));
    // One survivor out of two rows gives room for four, so the capacity follows neither the input
    // size nor the number kept.
    EXPECT_EQ(filter_kept_points(rows, {0, 0}, {10, 10}, 1).capacity(), 4u);
}

TEST(FilterKeptPoints, NarrowRowFailsAtThatRow)
{
    PointRows rows;
    rows.push_back(PointRow{1, 2, 3});
    // A row without a y value makes the whole call fail; it is not skipped or counted as dropped.
    EXPECT_EQ(failure_text([&] {
                  filter_kept_points(rows, {0, 0}, {10, 10}, 1);
              }),
              kIndexOutOfBoundsText);
}

}  // namespace
}  // namespace native
