// Overlap geometry and the keep test. Every operation is one IEEE float64
// operation in the order written: the build forbids contraction into fused
// multiply-add, and nothing screens out NaN or infinities.
#pragma once

#include <string_view>

#include "matrix.hpp"
#include "memory.hpp"

namespace native {

struct Point {
    double x;
    double y;
};

// One row of points_in_rows, all columns.
using PointRow = Vec<double>;
using PointRows = Vec<PointRow>;

// One row of row_information from column 4 on: the second key, then the
// three reference points.
using RowRecord = Vec<double>;

struct ExtremePoints {
    Point far_point;
    Point own_inner;
    Point connected_inner;
};

ExtremePoints find_extreme_points(const RowRecord &own, const RowRecord &connected);
Point midpoint(Point a, Point b) noexcept;
Point project_onto_line(Point p, Point a, Point b) noexcept;
bool is_outside_overlap(const PointRow &row, Point projected_midpoint, Point inner_end,
                        double tolerance);

// The keep test of one connection with its bounds worked out once, for
// loops over many points. The coordinates are negated where a case asks
// for "at least", which turns every case into "at most the first corner or
// at least the second", each an IEEE comparison of the (negated) coordinate
// with a bound moved by tolerance.
// The two ends closer than tolerance, where only NaN coordinates are
// dropped, take the same form: at most +inf holds for every other value,
// and NaN bounds fail the second clause.
struct OverlapTest {
    double x_sign = 1.0;
    double y_sign = 1.0;
    Point low{};
    Point high{};

    bool keeps(double x, double y) const noexcept
    {
        // Every comparison is false on NaN, coordinate or bound.
        const double u = x * x_sign;
        const double v = y * y_sign;
        return ((u <= low.x) & (v <= low.y)) | ((u >= high.x) & (v >= high.y));
    }
};

OverlapTest overlap_test(Point projected_midpoint, Point inner_end,
                         double tolerance) noexcept;
PointRows filter_kept_points(const PointRows &rows, Point projected_midpoint,
                             Point inner_end, double tolerance);

// Appends by move: nothing is allocated before the first row, then room for
// four rows, doubling when full.
void append_point_row(PointRows &rows, PointRow row);

// The shape error's description in the failure of a row record that does not
// hold exactly three reference points.
inline constexpr std::string_view kShapeErrorDescription =
    "ShapeError/IncompatibleShape: incompatible shapes";

}  // namespace native
