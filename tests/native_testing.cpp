// Test-only extension: the few C-API facts that the module tests need from
// Python, the same on CPython and PyPy (PyPy's ctypes has no pythonapi, and
// its objects have no C address of their own outside the C API).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace {

using Borrow = int (*)(void *, PyObject *);
using Release = void (*)(void *, PyObject *);

// capsule_pointer(capsule, name) -> int
PyObject *capsule_pointer(PyObject *, PyObject *args)
{
    PyObject *capsule = nullptr;
    const char *name = nullptr;
    if (!PyArg_ParseTuple(args, "Oy", &capsule, &name)) {
        return nullptr;
    }
    void *pointer = PyCapsule_GetPointer(capsule, name);
    return pointer == nullptr ? nullptr : PyLong_FromVoidPtr(pointer);
}

// The arguments of a registry operation's call: (function, state, array).
struct OperationCall {
    void *function = nullptr;
    void *state = nullptr;
    PyObject *array = nullptr;
};

bool parse_operation_call(PyObject *args, OperationCall &call)
{
    PyObject *function = nullptr;
    PyObject *state = nullptr;
    if (!PyArg_ParseTuple(args, "OOO", &function, &state, &call.array)) {
        return false;
    }
    call.function = PyLong_AsVoidPtr(function);
    call.state = PyLong_AsVoidPtr(state);
    return PyErr_Occurred() == nullptr;
}

// borrow(function, state, array) -> int: calls a registry record's acquire or
// acquire_mut, holding the interpreter lock as the record asks.
PyObject *borrow(PyObject *, PyObject *args)
{
    OperationCall call;
    if (!parse_operation_call(args, call)) {
        return nullptr;
    }
    return PyLong_FromLong(
        reinterpret_cast<Borrow>(call.function)(call.state, call.array));
}

// release(function, state, array): calls release or release_mut.
PyObject *release(PyObject *, PyObject *args)
{
    OperationCall call;
    if (!parse_operation_call(args, call)) {
        return nullptr;
    }
    reinterpret_cast<Release>(call.function)(call.state, call.array);
    Py_RETURN_NONE;
}

// A registry record as another native module would publish it, whose
// operations call back into Python: one per process is enough for the tests.
struct Record {
    std::uint64_t version;
    void *state;
    Borrow acquire;
    Borrow acquire_mut;
    Release release;
    Release release_mut;
};
Record foreign_record;
PyObject *on_acquire = nullptr;
PyObject *on_release = nullptr;

int call_acquire(void *state, PyObject *array)
{
    PyObject *answer =
        PyObject_CallFunction(on_acquire, "NO", PyLong_FromVoidPtr(state), array);
    long value = answer == nullptr ? -1 : PyLong_AsLong(answer);
    Py_XDECREF(answer);
    if (PyErr_Occurred() != nullptr) {
        PyErr_WriteUnraisable(on_acquire);
        return -100;
    }
    return static_cast<int>(value);
}

void call_release(void *state, PyObject *array)
{
    PyObject *answer =
        PyObject_CallFunction(on_release, "NO", PyLong_FromVoidPtr(state), array);
    if (answer == nullptr) {
        PyErr_WriteUnraisable(on_release);
    }
    Py_XDECREF(answer);
}

// foreign_registry(version, state, acquire, release) -> the capsule: both
// borrow operations call acquire(state, array), both releases release(...).
PyObject *foreign_registry(PyObject *, PyObject *args)
{
    unsigned long long version = 0;
    PyObject *state = nullptr;
    PyObject *acquire = nullptr;
    PyObject *released = nullptr;
    if (!PyArg_ParseTuple(args, "KOOO", &version, &state, &acquire, &released)) {
        return nullptr;
    }
    void *state_address = PyLong_AsVoidPtr(state);
    if (PyErr_Occurred() != nullptr) {
        return nullptr;
    }
    Py_INCREF(acquire);
    Py_INCREF(released);
    Py_XSETREF(on_acquire, acquire);
    Py_XSETREF(on_release, released);
    foreign_record = {version,      state_address, call_acquire,
                      call_acquire, call_release,  call_release};
    return PyCapsule_New(&foreign_record, "_NATIVE_BORROW_CHECKING_API", nullptr);
}

// A stand-in for NumPy's array API table that answers only the slots that
// the table's set-up tests: C functions, since a ctypes callback called from
// C code that holds the interpreter lock deadlocks on PyPy.
void *fake_table[283];
unsigned fake_abi = 0;
unsigned fake_feature = 0;
int fake_endian = 0;

unsigned answer_abi()
{
    return fake_abi;
}
unsigned answer_feature()
{
    return fake_feature;
}
int answer_endian()
{
    return fake_endian;
}

// fake_array_api(abi, feature, endian) -> a capsule like NumPy's _ARRAY_API
PyObject *fake_array_api(PyObject *, PyObject *args)
{
    if (!PyArg_ParseTuple(args, "IIi", &fake_abi, &fake_feature, &fake_endian)) {
        return nullptr;
    }
    fake_table[0] = reinterpret_cast<void *>(answer_abi);
    fake_table[211] = reinterpret_cast<void *>(answer_feature);
    fake_table[210] = reinterpret_cast<void *>(answer_endian);
    return PyCapsule_New(fake_table, nullptr, nullptr);
}

// type_layout(type) -> (basic size, item size, flags) as the C type records them.
PyObject *type_layout(PyObject *, PyObject *type)
{
    if (!PyType_Check(type)) {
        PyErr_SetString(PyExc_TypeError, "a type is needed");
        return nullptr;
    }
    auto *object = reinterpret_cast<PyTypeObject *>(type);
    return Py_BuildValue("nnk", object->tp_basicsize, object->tp_itemsize,
                         static_cast<unsigned long>(object->tp_flags));
}

// refcount(object) -> the reference count the C API sees, without the
// argument's own reference.
PyObject *refcount(PyObject *, PyObject *object)
{
    return PyLong_FromSsize_t(Py_REFCNT(object));
}

// as_double(object) -> what the interpreter's float conversion makes of it.
PyObject *as_double(PyObject *, PyObject *object)
{
    double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred() != nullptr) {
        return nullptr;
    }
    return PyFloat_FromDouble(value);
}

PyMethodDef methods[] = {
    {"capsule_pointer", capsule_pointer, METH_VARARGS, nullptr},
    {"borrow", borrow, METH_VARARGS, nullptr},
    {"release", release, METH_VARARGS, nullptr},
    {"foreign_registry", foreign_registry, METH_VARARGS, nullptr},
    {"fake_array_api", fake_array_api, METH_VARARGS, nullptr},
    {"type_layout", type_layout, METH_O, nullptr},
    {"refcount", refcount, METH_O, nullptr},
    {"as_double", as_double, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module = {
    PyModuleDef_HEAD_INIT,
    "native_testing",
    nullptr,
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_native_testing()
{
    return PyModule_Create(&module);
}
