#include "driver.hpp"

#include <cstring>

#include "merge.hpp"
#include "progress.hpp"

namespace native {

Matrix multithreaded_merging(const Matrix &connected_crop_rows, const Matrix &points_in_rows,
                             const Matrix &row_information, double tolerance,
                             std::uint64_t)
{
    PointRows result;
    ProgressBar bar(connected_crop_rows.rows());
    bar.set_template(kProgressTemplate);
    for (std::size_t i = 0; i < connected_crop_rows.rows(); ++i) {
        for (auto &row : merge_row(connected_crop_rows.row(i), points_in_rows,
                                   row_information, tolerance)) {
            result.push_back(std::move(row));
        }
        bar.advance(1);
    }
    bar.finish("Processing complete");
    const std::size_t cols = points_in_rows.cols();
    Block block = allocate_block(result.size() * cols);
    for (std::size_t r = 0; r < result.size(); ++r) {
        std::memcpy(block.data + r * cols, result[r].data(), cols * sizeof(double));
    }
    return Matrix::row_major(block, result.size(), cols);
}

}  // namespace native
