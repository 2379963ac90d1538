/*
 * Builds the points of one crop row and filters them once per connected row. The row's key pair,
 * converted to integers, selects its rows from the points table and its own record from the
 * information table. Up to four connections then each look up another record, derive a projected
 * point from the two records, and pass the surviving points through the filter. A record that
 * cannot be found ends the merge with a failure.
 */
#include "merge.hpp"

#include <cmath>
#include <string>

#include "failure.hpp"

namespace native {

namespace {

PointRow copy_row(const double *first, std::size_t length, std::ptrdiff_t stride)
{
    PointRow row;
    row.reserve(length);
    for (std::size_t j = 0; j < length; ++j) {
        // The index is made signed before multiplying, so a negative stride also works.
        row.push_back(first[static_cast<std::ptrdiff_t>(j) * stride]);
    }
    return row;
}

// Row r of row_information from column 4 to its last column.
RowRecord copy_record(const Matrix &row_information, std::size_t r)
{
    const std::size_t cols = row_information.cols();
    const double *row = row_information.data() +
                        static_cast<std::ptrdiff_t>(r) * row_information.row_stride();
    const std::ptrdiff_t stride = row_information.col_stride();
    // Both callers have read column 4 of this row, so cols - 4 cannot wrap below zero. Element 0
    // of the record is column 4.
    return copy_row(row + 4 * stride, cols - 4, stride);
}

// The first row whose columns 0 and 4 convert to the crop row's key pair.
RowRecord find_own_record(const Matrix &row_information, std::uint64_t first_key,
                          std::uint64_t second_key)
{
    for (std::size_t r = 0; r < row_information.rows(); ++r) {
        if (convert_key(row_information(r, 0)) != first_key) {
            continue;
        }
        if (convert_key(row_information(r, 4)) == second_key) {
            return copy_record(row_information, r);
        }
    }
    fail(std::string(kMissingValueText));
}

// The first row whose columns 0 and 4 equal the connection's values as
// floats: NaN matches nothing, -0.0 matches 0.0.
RowRecord find_connected_record(const Matrix &row_information, double first,
                                double second)
{
    for (std::size_t r = 0; r < row_information.rows(); ++r) {
        if (row_information(r, 0) == first && row_information(r, 4) == second) {
            return copy_record(row_information, r);
        }
    }
    fail(std::string(kMissingValueText));
}

}  // namespace

PointRows select_row_points(const Matrix &points_in_rows, std::uint64_t first_key,
                            std::uint64_t second_key)
{
    const std::size_t rows = points_in_rows.rows();
    if (rows == 0) {
        // Returning before the column probe lets a table with neither rows nor columns give an
        // empty result.
        return {};
    }
    (void)points_in_rows(0, 0);  // fails when there is no column
    const std::size_t cols = points_in_rows.cols();
    const double *first = points_in_rows.data();
    const std::ptrdiff_t row_stride = points_in_rows.row_stride();
    const std::ptrdiff_t col_stride = points_in_rows.col_stride();
    PointRows selected;
    for (std::size_t i = 0; i < rows; ++i) {
        const double *row = first + static_cast<std::ptrdiff_t>(i) * row_stride;
        if (convert_key(row[0]) != first_key) {
            continue;
        }
        // Column 1 is read only after column 0 matched, so a one-column table fails only at such a
        // row.
        if (convert_key(points_in_rows(i, 1)) == second_key) {
            append_point_row(selected, copy_row(row, cols, col_stride));
        }
    }
    return selected;
}

PointRows merge_row(RowView crop_row, const Matrix &points_in_rows,
                    const Matrix &row_information, double tolerance)
{
    // Converted keys match loosely: 7.9 and 7.2 both become 7, while a connection of 7.9 finds
    // only 7.9.
    const std::uint64_t first_key = convert_key(crop_row[1]);
    const std::uint64_t second_key = convert_key(crop_row[2]);
    PointRows kept = select_row_points(points_in_rows, first_key, second_key);
    // Every connection is measured against this record: connections do not chain.
    const RowRecord own = find_own_record(row_information, first_key, second_key);
    for (std::size_t k = 0; k < 4; ++k) {
        // Pairs sit at columns 3 and 4, 5 and 6, up to 9 and 10. A NaN first value ends the list,
        // ignoring later pairs; a NaN second value alone fails the lookup.
        const double first = crop_row[3 + 2 * k];
        if (std::isnan(first)) {
            break;
        }
        const double second = crop_row[4 + 2 * k];
        const RowRecord connected =
            find_connected_record(row_information, first, second);
        const ExtremePoints extremes = find_extreme_points(own, connected);
        const Point middle = midpoint(extremes.own_inner, extremes.connected_inner);
        const Point projected =
            project_onto_line(middle, extremes.own_inner, extremes.far_point);
        // Reassigning kept makes the filters cumulative: the next connection sees only what this
        // one left.
        kept = filter_kept_points(kept, projected, extremes.own_inner, tolerance);
    }
    return kept;
}

}  // namespace native
