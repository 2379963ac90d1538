#include "merge.hpp"

#include <limits>

namespace native {

std::uint64_t convert_key(double key) noexcept
{
    if (!(key >= 0.0)) {
        return 0;
    }
    if (key > 18446744073709549568.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(key);
}

PointRows select_row_points(const Matrix &, std::uint64_t, std::uint64_t) { return {}; }

PointRows merge_row(RowView, const Matrix &, const Matrix &, double) { return {}; }

}  // namespace native
