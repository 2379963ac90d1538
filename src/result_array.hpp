// The result array: a new NumPy array over the result matrix's buffer, whose
// base, a BufferHolder, frees the buffer when the last array using it goes.
#pragma once

#include "python.hpp"

#include "matrix.hpp"

namespace native {

// Consumes the matrix; from then on its buffer belongs to the array's holder.
PyRef array_from_matrix(Matrix matrix);

}  // namespace native
