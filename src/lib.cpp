// The module's entry unit: the module definition, the exec slot that adds the
// function, and the function's fast-call entry with its argument binding and
// conversions.
#include "python.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "borrow_registry.hpp"
#include "typed_call.hpp"

namespace native {

namespace {

// Fixes the size of the name table, the slots and the list of missing names together, so a new
// parameter needs a new name here and a new conversion in call().
constexpr std::size_t kParameterCount = 5;
// A name's position is its slot index. call() passes the same numbers to converted(), which uses
// them to pick the name for its note, so reordering this list means reordering the conversions
// too.
constexpr std::array<std::string_view, kParameterCount> kParameterNames = {
    "connected_crop_rows", "points_in_rows", "row_information",
    "tolerance",           "num_threads",
};
constexpr std::string_view kDisplayName = "merge_points_removing_overlap()";

OnceSetup<PyObject *> add_note_name;
OnceSetup<PyObject *> name_attribute;
OnceSetup<PyObject *> all_attribute;

[[noreturn]] void throw_type_error(const std::string &message)
{
    throw ErrorRaised(lazy_error(PyExc_TypeError, message));
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_list(const std::array<std::string_view, kParameterCount> &names,
                        std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            out += count == 2 ? " and " : (i + 1 == count ? ", and " : ", ");
        }
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

using Slots = std::array<PyObject *, kParameterCount>;

// Fills the slots with borrowed references; messages are only formatted when
// an error is raised.
Slots bind_arguments(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    Slots slots{};
    // This check has to come before the copy below, because Slots has exactly kParameterCount
    // entries and a sixth positional argument would be written past its end.
    if (nargs > static_cast<Py_ssize_t>(kParameterCount)) {
        throw_type_error(std::string(kDisplayName) + " takes " +
                         std::to_string(kParameterCount) +
                         " positional arguments but " + std::to_string(nargs) +
                         (nargs == 1 ? " was" : " were") + " given");
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        slots[static_cast<std::size_t>(i)] = args[i];
    }
    // In the fast-call convention kwnames is null when no keywords were passed. Otherwise it is a
    // tuple of names only, and their values follow the positional arguments in args.
    const Py_ssize_t keyword_count = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        PyObject *keyword = PyTuple_GetItem(kwnames, k);
        Py_ssize_t size = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(keyword, &size);
        // kParameterCount is one past the last valid index and stands for "no match".
        std::size_t match = kParameterCount;
        if (utf8 == nullptr) {
            // A string that has no UTF-8 form, such as one with a lone surrogate, cannot equal a
            // parameter name. The encoding error is dropped and the keyword is reported as
            // unexpected below.
            PyErr_Clear();
        } else {
            const std::string_view name(utf8, static_cast<std::size_t>(size));
            for (std::size_t j = 0; j < kParameterCount; ++j) {
                if (kParameterNames[j] == name) {
                    match = j;
                    break;
                }
            }
        }
        if (match == kParameterCount) {
            throw_type_error(std::string(kDisplayName) +
                             " got an unexpected keyword argument '" +
                             take_utf8(PyObject_Str(keyword)).value_or("") + "'");
        }
        // A filled slot means the argument already came by position or through an earlier keyword.
        // utf8 cannot be null here, since a match was found through it.
        if (slots[match] != nullptr) {
            throw_type_error(std::string(kDisplayName) +
                             " got multiple values for argument '" +
                             std::string(utf8, static_cast<std::size_t>(size)) + "'");
        }
        // With three positional arguments, the keyword at k = 1 has its value in args[4]; if it is
        // named num_threads, that value lands in slots[4].
        slots[match] = args[nargs + k];
    }
    std::array<std::string_view, kParameterCount> missing{};
    std::size_t missing_count = 0;
    for (std::size_t j = 0; j < kParameterCount; ++j) {
        // Null marks an argument that was not passed. Python's None is a real object, so it counts
        // as passed here and is left for the conversion to judge.
        if (slots[j] == nullptr) {
            missing[missing_count++] = kParameterNames[j];
        }
    }
    if (missing_count > 0) {
        throw_type_error(std::string(kDisplayName) + " missing " +
                         std::to_string(missing_count) + " required positional " +
                         (missing_count == 1 ? "argument" : "arguments") + ": " +
                         quoted_list(missing, missing_count));
    }
    return slots;
}

// Adds "while processing '{name}'" where the interpreter's exceptions take
// notes; elsewhere the error goes on unchanged.
PyError with_note(PyError error, std::string_view name)
{
    const std::string note = "while processing '" + std::string(name) + "'";
    PyRef text = PyRef::steal(
        PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
    if (!text) {
        fail_null_object();
    }
    // add_note is looked up on the exception instance, so the error is normalized first to make
    // sure error.value holds one.
    error = normalized(std::move(error));
    PyRef add_note = PyRef::steal(
        PyObject_GetAttr(error.value.get(), interned(add_note_name, "add_note")));
    PyRef result = add_note
                       ? PyRef::steal(PyObject_CallOneArg(add_note.get(), text.get()))
                       : PyRef();
    // The result is null both when the exception has no add_note and when calling it raised.
    // Clearing the pending error keeps this secondary failure from replacing the one being
    // reported.
    if (!result) {
        PyErr_Clear();
    }
    return error;
}

// Runs one conversion and, if it throws ErrorRaised, rethrows the error with a note naming the
// argument at this index. Other exception types pass through without a note.
template <class Convert>
auto converted(std::size_t index, PyObject *argument, Convert convert)
{
    try {
        return convert(argument);
    } catch (ErrorRaised &raised) {
        throw ErrorRaised(with_note(std::move(raised.error()), kParameterNames[index]));
    }
}

// Exact floats are read directly. Other objects go through the interpreter's conversion, which can
// run Python code and raise.
double to_double(PyObject *object)
{
    if (PyFloat_CheckExact(object)) {
        return PyFloat_AS_DOUBLE(object);
    }
    const double value = PyFloat_AsDouble(object);
    // -1.0 is both a legal value and the failure marker, so only a pending error tells them apart.
    // A tolerance object that really converts to -1.0 is returned as it is.
    if (value == -1.0) {
        if (std::optional<PyError> error = take_error()) {
            throw ErrorRaised(std::move(*error));
        }
    }
    return value;
}

// Negative integers and those above 2^64 - 1 make the interpreter raise OverflowError. The marker
// (unsigned long long)-1 equals the legal value 2^64 - 1, so the pending error decides here as
// well.
std::uint64_t unsigned_from_int(PyObject *integer)
{
    const unsigned long long value = PyLong_AsUnsignedLongLong(integer);
    if (value == static_cast<unsigned long long>(-1)) {
        if (std::optional<PyError> error = take_error()) {
            throw ErrorRaised(std::move(*error));
        }
    }
    return value;
}

// Integers, including subclasses such as bool, are read directly. Anything else must offer
// __index__, so a float like 4.0 is refused rather than truncated.
std::uint64_t to_unsigned(PyObject *object)
{
    if (PyLong_Check(object)) {
        return unsigned_from_int(object);
    }
    PyRef index = checked(PyNumber_Index(object));
    if (!PyLong_Check(index.get())) {
        throw ErrorRaised(type_check_error(index.get(), &PyLong_Type));
    }
    return unsigned_from_int(index.get());
}

// Arguments are converted strictly in slot order, so when several are bad the error names the
// first. The arrays are moved into the merge, and release() hands the resulting reference to the
// interpreter as the return value.
PyObject *call(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    const Slots slots = bind_arguments(args, nargs, kwnames);
    // Declaration order gives the reverse release order on every way out.
    BorrowedArray connected_crop_rows = converted(0, slots[0], BorrowedArray::convert);
    BorrowedArray points_in_rows = converted(1, slots[1], BorrowedArray::convert);
    BorrowedArray row_information = converted(2, slots[2], BorrowedArray::convert);
    const double tolerance = converted(3, slots[3], to_double);
    const std::uint64_t num_threads = converted(4, slots[4], to_unsigned);
    return merge_points_removing_overlap(
               std::move(connected_crop_rows), std::move(points_in_rows),
               std::move(row_information), tolerance, num_threads)
        .release();
}

// The body of a C entry point: an interpreter error is raised unchanged, a
// failure as FailureException, and either way `on_error` is returned.
template <class Result, class Body>
Result at_boundary(Result on_error, const Body &body)
{
    // C++ exceptions must not unwind into the interpreter's C frames. The inner handlers turn the
    // two expected kinds into a Python error while `attached` is still alive; any other kind
    // leaves the inner try and reaches the outer one.
    try {
        LastResortGuard guard;
        AttachedScope attached;
        try {
            return body();
        } catch (ErrorRaised &raised) {
            raise_error(std::move(raised.error()));
        } catch (const Failure &failure) {
            raise_failure(failure.text());
        }
        return on_error;
    } catch (...) {
        std::abort();  // the guard has ended the process already
    }
}

}  // namespace

extern "C" PyObject *merge_points_removing_overlap_fastcall(PyObject * /*self*/,
                                                            PyObject *const *args,
                                                            Py_ssize_t nargs,
                                                            PyObject *kwnames)
{
    return at_boundary<PyObject *>(nullptr, [&] { return call(args, nargs, kwnames); });
}

namespace {

// The function object keeps a pointer to this entry, so it needs static storage. The flags must
// match the entry's parameters: an argument array, a count and a tuple of keyword names. The text
// before "--" is what Python reads as the signature, so it should follow kParameterNames.
PyMethodDef merge_method = {
    "merge_points_removing_overlap",
    reinterpret_cast<PyCFunction>(
        reinterpret_cast<void (*)()>(merge_points_removing_overlap_fastcall)),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    "merge_points_removing_overlap(connected_crop_rows, points_in_rows, "
    "row_information, tolerance, num_threads)\n--\n\n",
};

// Takes ownership of a freshly created object; null goes to fail_null_object() rather than being
// thrown as ErrorRaised.
PyRef new_object(PyObject *object)
{
    if (object == nullptr) {
        fail_null_object();
    }
    return PyRef::steal(object);
}

void require_str(PyObject *value)
{
    if (!PyUnicode_Check(value)) {
        throw ErrorRaised(type_check_error(value, &PyUnicode_Type));
    }
}

// Creates the function, lists its name in the module's __all__ and then sets it as a module
// attribute. Each failure leaves by exception, which exec_native_module turns into -1.
void add_function(PyObject *module)
{
    if (module == nullptr) {
        throw ErrorRaised(take_error_or_system_error());
    }
    if (Py_TYPE(module) != &PyModule_Type &&
        PyType_IsSubtype(Py_TYPE(module), &PyModule_Type) == 0) {
        throw ErrorRaised(type_check_error(module, &PyModule_Type));
    }
    // The dictionary is a borrowed reference owned by the module, so it is not wrapped in a PyRef.
    PyObject *dict = PyModule_GetDict(module);
    if (dict == nullptr) {
        fail_null_object();
    }
    PyRef module_name;
    {
        PyRef key = new_object(PyUnicode_FromString("__name__"));
        module_name = PyRef::steal(PyObject_GetItem(dict, key.get()));
    }
    if (!module_name) {
        // Whatever error the lookup left is replaced by an AttributeError naming __name__.
        PyErr_Clear();
        throw ErrorRaised(lazy_error(PyExc_AttributeError, "__name__"));
    }
    require_str(module_name.get());

    // The module becomes the function's self object and its name the function's __module__. The
    // defining class is null because the method does not use METH_METHOD.
    PyRef function =
        checked(PyCMethod_New(&merge_method, module, module_name.get(), nullptr));
    module_name = PyRef();

    PyRef function_name =
        checked(PyObject_GetAttr(function.get(), interned(name_attribute, "__name__")));
    require_str(function_name.get());

    PyObject *all_name = interned(all_attribute, "__all__");
    PyRef all = PyRef::steal(PyObject_GetAttr(module, all_name));
    if (!all) {
        PyError error = take_error_or_system_error();
        // Only AttributeError means that __all__ does not exist yet, in which case an empty list
        // is created and attached. Any other error is passed on.
        if (PyErr_GivenExceptionMatches(error.type.get(), PyExc_AttributeError) == 0) {
            throw ErrorRaised(std::move(error));
        }
        all = new_object(PyList_New(0));
        if (PyObject_SetAttr(module, all_name, all.get()) != 0) {
            throw ErrorRaised(take_error_or_system_error());
        }
    } else if (!PyList_Check(all.get())) {
        throw ErrorRaised(type_check_error(all.get(), &PyList_Type));
    }
    // PyList_Append takes its own reference to the name. A failure here goes through fail(), with
    // the Python error folded into its text, unlike the ErrorRaised used around it.
    if (PyList_Append(all.get(), function_name.get()) != 0) {
        fail("could not append __name__ to __all__: " +
             describe(take_error_or_system_error()));
    }
    all = PyRef();
    if (PyObject_SetAttr(module, function_name.get(), function.get()) != 0) {
        throw ErrorRaised(take_error_or_system_error());
    }
}

}  // namespace

// The import machinery expects 0 for success and -1 with an exception set.
extern "C" int exec_native_module(PyObject *module)
{
    return at_boundary(-1, [&] {
        add_function(module);
        return 0;
    });
}

namespace {

// The zero entry ends the table.
PyModuleDef_Slot native_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_native_module)},
    {0, nullptr},
};

// The zero after the empty docstring is the size of per-module state: none is reserved, and
// multi-phase initialization requires that it not be negative.
PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT, "_native", "",      0,       nullptr,
    native_slots,          nullptr,   nullptr, nullptr,
};

}  // namespace

}  // namespace native

PyMODINIT_FUNC PyInit__native(void)
{
    // Returns the definition, not a module. The import system creates the module from it and then
    // runs the exec slot.
    return PyModuleDef_Init(&native::native_module);
}
