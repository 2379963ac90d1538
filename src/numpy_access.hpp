// NumPy's C API as this module uses it: the array API table from the
// `_ARRAY_API` capsule (looked up at first need, never at import), a few typed
// slot accessors, the array fields and the array type check.
#pragma once

#include "python.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <numpy/ndarraytypes.h>

namespace native {

inline constexpr int kNpyDouble = 12;
inline constexpr int kNpyArrayWriteable = 0x400;

// "numpy._core.multiarray" for NumPy 2 and later, else "numpy.core.multiarray".
const std::string &multiarray_module_name();

// The table, after its one-time set-up and its ABI, feature-version and
// byte-order tests; fails with "Failed to access NumPy array API capsule: ..."
// while the set-up fails.
void **array_api();

// Table slot 211, read once.
std::uint32_t feature_version();

PyTypeObject *ndarray_type();            // slot 2
PyRef descr_from_type(int type_number);  // slot 45, new reference
PyRef new_array_from_descr(PyTypeObject *subtype, PyRef descriptor, int nd,
                           npy_intp *shape, npy_intp *strides, void *data, int flags,
                           PyObject *object);      // slot 94
bool equivalent_types(PyObject *a, PyObject *b);   // slot 182
int set_base_object(PyObject *array, PyRef base);  // slot 282

inline PyArrayObject_fields *array_fields(PyObject *array) noexcept
{
    return reinterpret_cast<PyArrayObject_fields *>(array);
}

// Element size of a descriptor in the running NumPy's layout.
std::int64_t descriptor_element_size(PyObject *descriptor);

// Nothing for a two-dimensional float64 NumPy array (or subclass instance);
// otherwise the type-check error naming ndarray.
std::optional<PyError> array_type_check(PyObject *object);

}  // namespace native
