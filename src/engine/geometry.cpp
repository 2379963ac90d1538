#include "geometry.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "failure.hpp"

namespace native {

namespace {

// Reference point k (0, 1, 2) of a record: values 1 + 2k and 2 + 2k.
Point reference_point(const RowRecord &record, std::size_t k) noexcept
{
    return {record[1 + 2 * k], record[2 + 2 * k]};
}

// The two products, then their sum, then the square root: no fused
// multiply-add (the build forbids contraction).
double distance(Point a, Point b) noexcept
{
    const double dx = a.x - b.x;
    const double dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

void require_reference_points(const RowRecord &record)
{
    if (record.size() != 7) {
        fail(unexpected_error_text(kShapeErrorDescription));
    }
}

// Far index 0 makes point 1 the inner end; far index 1 or 2 makes it point 0.
Point inner_end(const RowRecord &record, std::size_t far_index) noexcept
{
    return reference_point(record, far_index == 0 ? 1 : 0);
}

}  // namespace

ExtremePoints find_extreme_points(const RowRecord &own, const RowRecord &connected)
{
    require_reference_points(own);
    require_reference_points(connected);
    double maximum = 0.0;
    std::size_t own_far = 0;
    std::size_t connected_far = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            const double d =
                distance(reference_point(own, i), reference_point(connected, j));
            // Strict: a tie keeps the pair met first, a NaN never wins.
            if (d > maximum) {
                maximum = d;
                own_far = i;
                connected_far = j;
            }
        }
    }
    return {reference_point(own, own_far), inner_end(own, own_far),
            inner_end(connected, connected_far)};
}

Point midpoint(Point a, Point b) noexcept
{
    return {(a.x + b.x) * 0.5, (a.y + b.y) * 0.5};
}

Point project_onto_line(Point p, Point a, Point b) noexcept
{
    const Point u{b.x - a.x, b.y - a.y};
    const Point w{p.x - a.x, p.y - a.y};
    // Each dot product starts from 0.0, which also turns a -0.0 product into +0.0.
    const double wu = (0.0 + w.x * u.x) + w.y * u.y;
    const double uu = (0.0 + u.x * u.x) + u.y * u.y;
    const double t = wu / uu;  // no guard: u = 0 gives NaN
    return {a.x + u.x * t, a.y + u.y * t};
}

OverlapTest overlap_test(Point p, Point q, double tolerance) noexcept
{
    const double t = tolerance;
    if (distance(p, q) < t) {
        constexpr double inf = std::numeric_limits<double>::infinity();
        constexpr double nan = std::numeric_limits<double>::quiet_NaN();
        return {1.0, 1.0, {inf, inf}, {nan, nan}};
    }
    // x >= b is -x <= -b exactly, NaN and signed zeros included.
    if (p.x < q.x && p.y < q.y) {
        return {1.0, 1.0, {p.x + t, p.y + t}, {q.x + t, q.y + t}};
    }
    if (p.x < q.x && p.y > q.y) {
        return {1.0, -1.0, {p.x + t, -(p.y - t)}, {q.x + t, -(q.y - t)}};
    }
    if (p.x > q.x && p.y > q.y) {
        return {-1.0, -1.0, {-(p.x - t), -(p.y - t)}, {-(q.x - t), -(q.y - t)}};
    }
    return {-1.0, 1.0, {-(p.x - t), p.y + t}, {-(q.x - t), q.y + t}};
}

namespace {

bool keeps_row(const PointRow &row, const OverlapTest &test)
{
    if (row.size() < 4) {
        fail(std::string(kIndexOutOfBoundsText));
    }
    return test.keeps(row[2], row[3]);
}

}  // namespace

bool is_outside_overlap(const PointRow &row, Point p, Point q, double tolerance)
{
    return keeps_row(row, overlap_test(p, q, tolerance));
}

PointRows filter_kept_points(const PointRows &rows, Point projected_midpoint,
                             Point inner_end, double tolerance)
{
    // The same bounds for every row.
    const OverlapTest test = overlap_test(projected_midpoint, inner_end, tolerance);
    PointRows kept;
    for (const PointRow &row : rows) {
        if (keeps_row(row, test)) {
            append_point_row(kept, PointRow(row));
        }
    }
    return kept;
}

void append_point_row(PointRows &rows, PointRow row)
{
    if (rows.capacity() == 0) {
        rows.reserve(4);
    }
    rows.push_back(std::move(row));
}

}  // namespace native
