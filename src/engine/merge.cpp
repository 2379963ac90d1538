#include "merge.hpp"

namespace native {

std::uint64_t convert_key(double) noexcept { return 0; }

PointRows select_row_points(const Matrix &, std::uint64_t, std::uint64_t) { return {}; }

PointRows merge_row(RowView, const Matrix &, const Matrix &, double) { return {}; }

}  // namespace native
