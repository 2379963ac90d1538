// The module's entry unit.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyModuleDef_Slot native_slots[] = {{0, nullptr}};

static PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, native_slots, nullptr, nullptr, nullptr,
};

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&native_module); }
