#include "geometry.hpp"

namespace native {

ExtremePoints find_extreme_points(const RowRecord &, const RowRecord &)
{
    fail("not implemented");
}

Point midpoint(Point a, Point b) noexcept
{
    return {(a.x + b.x) * 0.5, (a.y + b.y) * 0.5};
}

Point project_onto_line(Point p, Point, Point) noexcept { return p; }

bool is_outside_overlap(const PointRow &, Point, Point, double) { return true; }

PointRows filter_kept_points(const PointRows &rows, Point, Point, double) { return rows; }

}  // namespace native
