#include "result_array.hpp"

#include <cstdint>

#include "numpy_access.hpp"

namespace native {

namespace {

using ReleaseFunction = void (*)(double *, std::size_t, std::size_t) noexcept;

// NumPy's own domain for array data (numpy.tracemalloc_domain): the buffer is
// told to the interpreter's memory accounting as the array data that it is.
// On CPython that feeds tracemalloc; on PyPy it is the collector's memory
// pressure, without which a loop dropping results grows until some later
// major collection.
constexpr unsigned kNumpyTraceDomain = 389047;

// Python object that owns one block. `release` doubles as the marker: while it is null, the holder
// owns nothing.
struct HolderObject {
    PyObject_HEAD ReleaseFunction release;
    double *buffer;
    std::uint64_t length;
    std::uint64_t capacity;
};

void holder_dealloc(PyObject *self)
{
    auto *holder = reinterpret_cast<HolderObject *>(self);
    if (holder->capacity != 0) {
        PyTraceMalloc_Untrack(kNumpyTraceDomain,
                              reinterpret_cast<std::uintptr_t>(holder->buffer));
    }
    if (holder->release != nullptr) {
        holder->release(holder->buffer, holder->length, holder->capacity);
    }
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);  // both interpreters' allocators take one for a heap type
}

#ifdef Py_TPFLAGS_DISALLOW_INSTANTIATION
constexpr unsigned kHolderFlags = Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else
// No flag for it on this interpreter: a constructor that refuses does the same.
PyObject *holder_refuse_new(PyTypeObject *type, PyObject *, PyObject *)
{
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
    return nullptr;
}
// PyPy ignores a heap type's missing base-type flag; refuse subclasses here.
PyObject *holder_refuse_subclass(PyObject *, PyObject *, PyObject *)
{
    PyErr_SetString(PyExc_TypeError,
                    "type 'BufferHolder' is not an acceptable base type");
    return nullptr;
}
PyMethodDef holder_methods[] = {
    {"__init_subclass__", reinterpret_cast<PyCFunction>(holder_refuse_subclass),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
constexpr unsigned kHolderFlags = 0;
#endif

PyType_Slot holder_slots[] = {
    {Py_tp_doc,
     const_cast<char *>("A utility type that keeps a native buffer safely on "
                        "the Python heap.")},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void *>(holder_dealloc)},
#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
    {Py_tp_new, reinterpret_cast<void *>(holder_refuse_new)},
    {Py_tp_methods, holder_methods},
#endif
    {0, nullptr},
};

// With a module part: CPython warns about a heap type named without one (a
// DeprecationWarning shown to scripts, an error under -W error).
PyType_Spec holder_spec = {
    "_native.BufferHolder", sizeof(HolderObject), 0, kHolderFlags, holder_slots,
};

OnceSetup<PyTypeObject *> holder_type_slot;

PyTypeObject *holder_type()
{
    return holder_type_slot.get([] {
        PyObject *type = PyType_FromSpec(&holder_spec);
        if (type == nullptr) {
            if (PyErr_Occurred() != nullptr) {
                PyErr_WriteUnraisable(nullptr);
            }
            fail("failed to create type object for `BufferHolder`");
        }
        return reinterpret_cast<PyTypeObject *>(type);
    });
}

// Allocated by the type's own allocator, which bypasses the refusing
// constructor. Not by object's constructor: on PyPy that makes an interpreter
// object whose native side outlives the array by one more major collection,
// and the buffer with it.
PyRef new_holder()
{
    PyTypeObject *type = holder_type();
    PyRef holder = PyRef::steal(type->tp_alloc(type, 0));
    if (!holder) {
        fail("Failed to create slice container: " +
             describe(take_error_or_system_error()));
    }
    return holder;
}

}  // namespace

PyRef array_from_matrix(Matrix matrix)
{
    npy_intp shape[2] = {static_cast<npy_intp>(matrix.rows()),
                         static_cast<npy_intp>(matrix.cols())};
    npy_intp strides[2] = {matrix.row_stride() * static_cast<npy_intp>(sizeof(double)),
                           matrix.col_stride() * static_cast<npy_intp>(sizeof(double))};
    void *data = const_cast<double *>(matrix.data());

    PyRef holder = new_holder();
    const Block block = std::move(matrix).release();
    auto *fields = reinterpret_cast<HolderObject *>(holder.get());
    fields->release = release_block;
    fields->buffer = block.data;
    fields->length = block.length;
    fields->capacity = block.capacity;
    if (block.capacity != 0) {
        PyTraceMalloc_Track(kNumpyTraceDomain,
                            reinterpret_cast<std::uintptr_t>(block.data),
                            block.capacity * sizeof(double));
    }

    PyRef descriptor = descr_from_type(kNpyDouble);
    if (!descriptor) {
        fail_null_object();
    }
    PyRef array = new_array_from_descr(ndarray_type(), std::move(descriptor), 2, shape,
                                       strides, data, kNpyArrayWriteable, nullptr);
    if (!array) {
        fail_null_object();
    }
    set_base_object(array.get(), std::move(holder));
    return array;
}

}  // namespace native
